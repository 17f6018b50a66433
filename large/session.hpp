#pragma once
// LargeSession: one open large document. It holds the untouched original, the line index a
// background thread builds over it, the editing state with its journal, the document last
// published to readers and the encoding its bytes are read in. Shared by reference counting
// among commands, the index and journal threads and later jobs.
//
// Lock order: the edit mutex before the pending-changes mutex, the snapshot slot's write lock
// and the AddedStore's lock; the encoding lock is never held with another; the status error
// slot is a leaf. A Plain snapshot holds the index's read lock for its whole life.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "large/column_cache.hpp"
#include "large/edit_state.hpp"
#include "large/encodings.hpp"
#include "large/file_stamp.hpp"
#include "large/large_errors.hpp"
#include "large/line_index.hpp"
#include "large/search_job.hpp"

namespace uvo::large {

struct PendingChange {
  EditOp edit;
  bool continues = false;
};

struct CacheTarget {
  std::filesystem::path path;
  Fingerprint fingerprint;
};

class LargeSession : public std::enable_shared_from_this<LargeSession> {
 public:
  ~LargeSession();

  std::optional<Fingerprint> fingerprint;
  std::optional<std::filesystem::path> path;
  std::optional<std::filesystem::path> session_root;
  std::shared_ptr<ByteSource> source;

  std::mutex edit_mutex;
  std::optional<EditState> editing;  // behind edit_mutex
  std::mutex pending_mutex;
  std::optional<std::vector<PendingChange>> pending_changes;
  std::shared_ptr<LargeSession> successor;  // set at most once, under edit_mutex

  std::shared_ptr<SharedIndex> index;
  std::shared_ptr<std::atomic<bool>> index_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ErrorSlot> status_error = std::make_shared<ErrorSlot>();
  std::atomic<uint64_t> memory_share{67108864};
  uint64_t bom_len = 0;
  std::atomic<bool> journal_dirty{false};

  Encoding encoding() const;
  void set_encoding(Encoding encoding);

  // The published document (none before the first edit) and its version.
  struct Published {
    Document document;
    uint64_t version = 0;
  };
  mutable WriterFirstLock snapshot_lock;
  std::optional<Published> snapshot_slot;

  // The current background search, its id and the document revision at its start.
  struct SearchRecord {
    QueryDto query;
    std::shared_ptr<SearchJob> job;
    std::shared_ptr<const CompiledQuery> compiled;
    uint64_t id = 0;
    uint64_t start_revision = 0;
  };
  std::mutex search_mutex;
  std::optional<SearchRecord> current_search;  // behind search_mutex
  std::atomic<uint64_t> search_counter{0};

  // Column checkpoints of long lines, by line number (at most 64 lines; emptied whole).
  std::mutex column_caches_mutex;
  std::map<uint64_t, ColumnCache> column_caches;

  // The journal error last put into the status slot, cleared once a flush succeeds again.
  std::mutex journal_error_mutex;
  std::optional<std::string> journal_error;

 private:
  mutable std::shared_mutex encoding_mutex_;
  Encoding encoding_ = Encoding::Utf8;
};

// What a reader reads through: the published document, or the original under the index's read
// lock (held for the snapshot's whole life; do not take the index lock again while holding it).
class Snapshot {
 public:
  bool edited() const { return static_cast<bool>(document_); }
  const ByteSource& reader() const { return document_ ? *document_ : *source_; }
  uint64_t version() const { return version_; }
  const Document* document() const { return document_ ? &document_->document() : nullptr; }
  // The original's index, read through the lock this snapshot holds; null when edited.
  const LineIndex* index() const { return document_ ? nullptr : &index_->index; }
  // Line feeds known: the document's for an edited snapshot, the index's otherwise.
  uint64_t known_line_breaks() const;
  // The line that holds offset; absent past the end or past what the index has seen.
  Lookup<uint64_t> line_of_offset(uint64_t offset) const;
  Lookup<uint64_t> line_start(uint64_t line) const;

 private:
  friend Snapshot read_snapshot(const LargeSession& session);
  std::shared_ptr<DocumentSource> document_;
  uint64_t version_ = 0;
  std::shared_ptr<SharedIndex> index_;
  std::shared_lock<WriterFirstLock> index_lock_;
  std::shared_ptr<const ByteSource> source_;
};

Snapshot read_snapshot(const LargeSession& session);
void publish_snapshot(LargeSession& session, const EditState& state);

// Encoding detection: UTF-8 or windows-1252 from at most 17 samples, and the mark length.
struct Detected {
  Encoding encoding = Encoding::Utf8;
  uint64_t bom_len = 0;
};
Detected detect_encoding(const ByteSource& source);

// Builds the session and, unless a complete index is handed in, starts "uvo-code-index".
std::shared_ptr<LargeSession> start_index(std::shared_ptr<ByteSource> source,
                                          const IndexConfig& config,
                                          std::optional<std::filesystem::path> path,
                                          std::optional<Fingerprint> fingerprint,
                                          std::optional<std::filesystem::path> journal_root,
                                          std::optional<LineIndex> index,
                                          std::optional<CacheTarget> cache_target);

struct StatusRecord {
  uint64_t total_bytes = 0;
  uint64_t scanned_bytes = 0;
  uint64_t known_lines = 0;
  std::optional<uint64_t> line_count;
  uint64_t longest_line = 0;
  uint64_t index_memory = 0;
  bool complete = false;
  std::optional<std::string> error;
};
StatusRecord document_status(const LargeSession& session);

struct EditStateRecord {
  std::optional<ByteRange> range;
  uint64_t version = 0;
  uint64_t length = 0;
  bool modified = false;
  bool can_undo = false;
  bool can_redo = false;
  bool editable = false;
};
EditStateRecord edit_state(LargeSession& session, std::optional<ByteRange> range);

std::expected<EditState, EditError> start_journal(LargeSession& session);
void spawn_journal_thread(LargeSession& session);
Io<void> flush_journal(LargeSession& session);
std::optional<std::filesystem::path> journal_folder(LargeSession& session);

std::expected<std::string, EditError> encode_for_document(const LargeSession& session,
                                                          std::string_view text);
std::string decode_range(const LargeSession& session, std::string_view bytes);
Io<std::string> text_of_range(const LargeSession& session, uint64_t start, uint64_t end);
enum class LineEnding { Lf, Crlf };
Io<LineEnding> line_ending_of(const LargeSession& session);

std::expected<EditStateRecord, EditError> edit_range(LargeSession& session, uint64_t start,
                                                     uint64_t end, std::string_view bytes,
                                                     bool continues);
enum class Step { Undo, Redo };
std::expected<EditStateRecord, EditError> undo_redo(LargeSession& session, Step step);
std::expected<EditStateRecord, EditError> apply_edits(LargeSession& session,
                                                      std::vector<EditOp> edits, bool continues);
Io<void> close_storage(LargeSession& session);

struct Position {
  uint64_t line = 0;
  uint64_t col = 0;
  bool operator==(const Position&) const = default;
};
// The line and display column of offset, used as given; absent past what is known.
Lookup<Position> position_of_offset(LargeSession& session, uint64_t offset, uint64_t tab);

// A run of the document for a source's own search: a range of the original, or typed bytes.
struct Segment {
  bool original = true;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string bytes;
  bool operator==(const Segment&) const = default;
};
// The edited document as segments; none while it has no edits.
Io<std::optional<std::vector<Segment>>> document_segments(const LargeSession& session);

// What a search reads: the published snapshot (kept alive by the reader) or the original.
std::shared_ptr<const ByteSource> search_source(const LargeSession& session);
// The version published with the snapshot, 0 before the first edit.
uint64_t document_revision(const LargeSession& session);
// Takes the current search out and raises its stop flag.
void clear_search(LargeSession& session);
// The lines that meet [start, end): at most 10,000 (start, content end) pairs.
Lookup<std::vector<ByteRange>> split_range_lines(const LargeSession& session, uint64_t start,
                                                 uint64_t end);

}  // namespace uvo::large
