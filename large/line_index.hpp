#pragma once
// LineIndex: checkpoints (line, offset) at most every 1,024 lines or 1 MiB of the original file,
// the few lines longer than 1 MiB, and running counters. Lookups between checkpoints read at most
// about 1 MiB. It describes the untouched original, never the edited document.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "large/byte_source.hpp"
#include "large/rw_lock.hpp"

namespace uvo::large {

struct IndexConfig {
  uint64_t lines_per_checkpoint = 1024;
  uint64_t bytes_per_checkpoint = 1048576;
  uint64_t long_line_bytes = 1048576;
  uint64_t scan_block_bytes = 16777216;
  uint64_t lookup_block_bytes = 65536;
  bool operator==(const IndexConfig&) const = default;
};

struct Checkpoint {
  uint64_t line = 0;
  uint64_t offset = 0;
  bool operator==(const Checkpoint&) const = default;
};

// The bytes of the line are [start, end); end is its line feed or the end of the file.
struct LongLine {
  uint64_t line = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const LongLine&) const = default;
};

struct LineIndex {
  std::vector<Checkpoint> checkpoints;
  std::vector<LongLine> long_lines;
  IndexConfig config;
  uint64_t line_breaks = 0;
  uint64_t scanned = 0;
  uint64_t total = 0;
  uint64_t line_start = 0;
  uint64_t longest = 0;
  bool complete = false;

  // 16 bytes per checkpoint and 24 per long line, counted by capacity.
  uint64_t memory_bytes() const;
};

// A step of an index built elsewhere; the counters are cumulative.
struct IndexPiece {
  std::vector<Checkpoint> checkpoints;
  std::vector<LongLine> long_lines;
  uint64_t line_breaks = 0;
  uint64_t scanned = 0;
  uint64_t total = 0;
  uint64_t line_start = 0;
  uint64_t longest = 0;
  bool complete = false;
  // The piece is a whole index from the start, which replaces what was joined before it.
  bool replaces = false;
};

using ReadAt = std::function<Io<size_t>(uint64_t offset, char* buffer, size_t count)>;

// Aborts with the config's assertion message when a block or checkpoint size is 0.
LineIndex new_line_index(const IndexConfig& config, uint64_t total);
void scan_lines(LineIndex& index, std::string_view block);
void finish_index(LineIndex& index);
// Feeds index with bytes [start, end) of the file that the complete index `original` describes,
// as scan_lines would: the checkpoints and long lines between the first and the last checkpoint
// of `original` inside the span are moved over and only the bytes outside them are read. The
// longest line between them counts as at most original.longest.
Io<void> scan_original_span(LineIndex& index, const LineIndex& original, uint64_t start,
                            uint64_t end, const ReadAt& read);
Io<void> join_index_pieces(LineIndex& index, const IndexPiece& piece);
// The part of `index` past what was sent before (counts of its checkpoints and long lines, which
// are moved on to its whole counts) with its cumulative counters, for join_index_pieces elsewhere.
IndexPiece index_piece_since(const LineIndex& index, size_t& sent_checkpoints, size_t& sent_long);
Lookup<uint64_t> line_start(const LineIndex& index, uint64_t line, const ReadAt& read);
Lookup<uint64_t> line_of_offset(const LineIndex& index, uint64_t offset, const ReadAt& read);

// The index of a session, shared by the session, its snapshots, its line source and the job.
struct SharedIndex {
  explicit SharedIndex(LineIndex value) : index(std::move(value)) {}
  mutable WriterFirstLock lock;
  LineIndex index;
};

// The optional text shown as the session's status error; a new text replaces the old one.
struct ErrorSlot {
  void set(std::string text);
  std::optional<std::string> get() const;
  bool empty() const;
  // Empties the slot when it still holds text (a later failure's text stays).
  void clear_if(const std::string& text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// Line questions about the original, answered by the index and the original's bytes.
class LocalLineSource final : public LineSource {
 public:
  LocalLineSource(std::shared_ptr<SharedIndex> index, std::shared_ptr<const ByteSource> source)
      : index_(std::move(index)), source_(std::move(source)) {}
  Io<uint64_t> line_of_offset(uint64_t offset) const override;
  Lookup<uint64_t> line_start(uint64_t line) const override;

 private:
  std::shared_ptr<SharedIndex> index_;
  std::shared_ptr<const ByteSource> source_;
};

ReadAt reader_of(const ByteSource& source);

// The body of the index job: scans the source block by block under short write locks, or
// joins the pieces of a remote builder. Ends early when stop is raised or a read fails (its
// text then goes to the error slot and no cache is written). on_complete runs with the read
// lock held when the index finished and the job was not stopped.
void index_range(const ByteSource& source, SharedIndex& shared, const std::atomic<bool>& stop,
                 ErrorSlot& errors, const IndexConfig& config,
                 const std::function<void(const LineIndex&)>& on_complete);

// Builds an index piece by piece on a remote server; only the remote helper's sources have one.
class IndexSource {
 public:
  virtual ~IndexSource() = default;
  virtual Io<void> build_index(const IndexConfig& config, const std::atomic<bool>& stop,
                               const std::function<Io<void>(const IndexPiece&)>& sink) = 0;
};

}  // namespace uvo::large
