#pragma once
// The writing side of a large document: its EditState (current root, undo/redo history with the
// journal ranges of each step, the journal) and the edit operations. Every operation writes its
// journal record before it changes the tree; all of it runs under the session's edit mutex.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "large/added_store.hpp"
#include "large/span_tree.hpp"

namespace uvo::large {

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct EditJournal {
  std::filesystem::path folder;
  FileHandle file;
  uint64_t write_position = 0;
};

inline constexpr size_t kMaxUndoSteps = 10000;

struct EditState {
  std::optional<ByteRange> pending_record;
  std::deque<Tree> undo_roots;
  std::vector<Tree> redo_roots;
  std::deque<std::vector<ByteRange>> undo_ranges;
  std::vector<std::vector<ByteRange>> redo_ranges;
  std::optional<EditJournal> journal;
  uint64_t header_len = 0;
  Document document;
  uint64_t version = 0;
  Tree saved_root;
  uint64_t compact_min_bytes = 8388608;
  uint32_t records_since_check = 0;
  uint32_t check_interval = 4096;
  uint32_t rng_state = 0x9E3779B9;
};

// The initial state over the original; the root is one piece of the whole original.
Io<EditState> new_edit_state(std::shared_ptr<const ByteSource> source,
                             std::shared_ptr<const LineSource> lines,
                             std::shared_ptr<AddedStore> added);
// Without added.bin: every added byte stays in memory.
Io<EditState> new_unjournaled_edit_state(std::shared_ptr<const ByteSource> source,
                                         std::shared_ptr<const LineSource> lines);

void commit_root(EditState& state, Tree root, bool continues);
Io<void> tree_replace(EditState& state, uint64_t start, uint64_t end, std::optional<Piece> piece,
                      bool continues);
Io<void> tree_copy_range(EditState& state, uint64_t start, uint64_t end, uint64_t to,
                         bool continues);

Io<void> replace_range(EditState& state, uint64_t start, uint64_t end, std::string_view text,
                       bool continues);
Io<void> copy_range(EditState& state, uint64_t start, uint64_t end, uint64_t to, bool continues);
Io<bool> undo(EditState& state);
Io<bool> redo(EditState& state);
// The history moves alone, with no journal record (replay of undo and redo records).
bool undo_step(EditState& state);
bool redo_step(EditState& state);

struct ReplaceEdit {
  std::string text;
  uint64_t start = 0;
  uint64_t end = 0;
};
struct CopyEdit {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t to = 0;
};
using EditOp = std::variant<ReplaceEdit, CopyEdit>;

// Removes journal.uvo and added.bin of the state's folder and the folder when it is empty.
Io<void> remove_session_files(EditState& state);
// Opens an existing journal for recovery, cutting a damaged tail off at valid_length.
Io<EditJournal> reopen_journal(const std::filesystem::path& folder, uint64_t valid_length);

}  // namespace uvo::large
