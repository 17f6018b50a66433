/*
 * Applies edits to a persistent piece tree and records them in a journal. An edit stores new text
 * in the added store, writes a journal record, builds a new root by splitting and merging, and
 * hands it to commit_root, which moves the old root into the undo history. Roots share unchanged
 * nodes, so undo and redo only swap roots. The journal range of a written edit record waits in
 * pending_record until the commit attaches it to its undo step. Without a journal the same path
 * runs and records nothing.
 */
#include "large/edit_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "large/journal.hpp"

namespace uvo::large {

Io<EditState> new_edit_state(std::shared_ptr<const ByteSource> source,
                             std::shared_ptr<const LineSource> lines,
                             std::shared_ptr<AddedStore> added) {
  EditState state;
  const uint64_t n = source->len();
  if (n > 0) {
    // The line number at the very end equals the count of breaks before it, which the piece
    // stores. This must run before lines is moved into the document below.
    auto breaks = lines->line_of_offset(n);
    if (!breaks) return std::unexpected(breaks.error());
    state.document.root = make_node(nullptr, {0, n, *breaks, PieceSource::Original},
                                    next_priority(state.rng_state), nullptr);
    // An empty original has no nodes, so root and saved_root then both stay null.
    state.saved_root = state.document.root;
  }
  state.document.source = std::move(source);
  state.document.lines = std::move(lines);
  state.document.added = std::move(added);
  return state;
}

Io<EditState> new_unjournaled_edit_state(std::shared_ptr<const ByteSource> source,
                                         std::shared_ptr<const LineSource> lines) {
  return new_edit_state(std::move(source), std::move(lines), std::make_shared<AddedStore>());
}

// Installs a new root as its own undo step, or folds it into the newest step when continues is
// set. Folding keeps the older undo root, so one undo takes back the whole run. With no step to
// continue, a new one is opened.
void commit_root(EditState& state, Tree root, bool continues) {
  // Taking the range out also clears it, so a later commit cannot claim this edit's record.
  std::optional<ByteRange> record = std::exchange(state.pending_record, std::nullopt);
  if (continues && !state.undo_roots.empty()) {
    state.document.root = std::move(root);
    if (record && !state.undo_ranges.empty()) {
      auto& ranges = state.undo_ranges.back();
      // Adjacent records join: 0 to 40 followed by 40 to 75 becomes 0 to 75. A gap starts another
      // range in the same step.
      if (!ranges.empty() && ranges.back().end == record->start)
        ranges.back().end = record->end;
      else
        ranges.push_back(*record);
    }
  } else {
    // Roots and ranges are pushed and popped in pairs; a commit without a record pushes an empty
    // list to keep them aligned.
    state.undo_roots.push_back(std::exchange(state.document.root, std::move(root)));
    state.undo_ranges.push_back(record ? std::vector<ByteRange>{*record}
                                       : std::vector<ByteRange>{});
    // Step 10001 drops the oldest root together with its ranges.
    if (state.undo_roots.size() > kMaxUndoSteps) {
      state.undo_roots.pop_front();
      state.undo_ranges.pop_front();
    }
  }
  // A new edit leaves the redo roots describing a future that no longer follows from this
  // document.
  state.redo_roots.clear();
  state.redo_ranges.clear();
  state.version += 1;
}

namespace {

// The rightmost node of tree, with the path to it copied so it can be lengthened.
Tree extend_rightmost(const Tree& node, uint64_t length, uint64_t line_breaks) {
  // Older roots may share these nodes, so each node on the right spine is rebuilt instead of
  // changed. Priorities are kept, so the tree's shape stays the same.
  if (node->right)
    return make_node(node->left, node->piece, node->priority,
                     extend_rightmost(node->right, length, line_breaks));
  Piece piece = node->piece;
  piece.length += length;
  piece.line_breaks += line_breaks;
  return make_node(node->left, piece, node->priority, nullptr);
}

// The pointer leads into the tree and is valid only while that tree lives; an empty tree gives
// null.
const Piece* rightmost(const Tree& tree) {
  const PieceNode* node = tree.get();
  if (!node) return nullptr;
  while (node->right) node = node->right.get();
  return &node->piece;
}

// Writes one record at the write position; with set_pending, it is consumed by the next commit.
Io<void> write_record(EditState& state, const JournalRecord& record, bool set_pending) {
  if (!state.journal) return {};
  const std::string bytes = encode_journal_record(record);
  EditJournal& journal = *state.journal;
  // On failure write_position has not moved, so the next record is written over whatever part
  // reached the file.
  if (auto written = write_all_at(journal.file, bytes, journal.write_position); !written)
    return written;
  const ByteRange range{journal.write_position, journal.write_position + bytes.size()};
  journal.write_position = range.end;
  if (set_pending) state.pending_record = range;
  return {};
}

// A record whose tree change failed must never be replayed: cut it off the journal again.
void withdraw_pending_record(EditState& state) {
  if (!state.journal || !state.pending_record) return;
  // Clearing the pending range keeps the next commit from attaching a withdrawn record to its
  // step.
  const ByteRange range = *std::exchange(state.pending_record, std::nullopt);
  if (::ftruncate(state.journal->file.fd(), static_cast<off_t>(range.start)) == 0)
    state.journal->write_position = range.start;
  else  // cannot cut: zero the length field, which ends the valid journal there
    (void)write_all_at(state.journal->file, std::string(4, '\0'), range.start);
}

}  // namespace

// Cuts the tree at start, cuts the remainder at end - start, and joins the outer parts around the
// new piece. No piece means plain deletion. On a failed split nothing has been committed.
Io<void> tree_replace(EditState& state, uint64_t start, uint64_t end, std::optional<Piece> piece,
                      bool continues) {
  const Document& doc = state.document;
  auto first = split_at(doc, doc.root, start);
  if (!first) return std::unexpected(first.error());
  auto second = split_at(doc, first->second, end - start);
  if (!second) return std::unexpected(second.error());
  Tree left = first->first;
  if (piece) {
    const Piece* last = rightmost(left);
    // Text typed in sequence lands next to the previous text in the added store, so the existing
    // piece grows instead of the tree. A piece at offset 100 with length 5 absorbs one at offset
    // 105.
    if (last && last->source == PieceSource::Added && piece->source == PieceSource::Added &&
        last->offset + last->length == piece->offset)
      left = extend_rightmost(left, piece->length, piece->line_breaks);
    else
      left = merge(left, make_node(nullptr, *piece, next_priority(state.rng_state), nullptr));
  }
  commit_root(state, merge(left, second->second), continues);
  return {};
}

Io<void> tree_copy_range(EditState& state, uint64_t start, uint64_t end, uint64_t to,
                         bool continues) {
  const Document& doc = state.document;
  auto first = split_at(doc, doc.root, start);
  if (!first) return std::unexpected(first.error());
  auto mid = split_at(doc, first->second, end - start);
  if (!mid) return std::unexpected(mid.error());
  // Only pieces are duplicated, not their bytes. They get new nodes and priorities because the
  // originals remain in the document too.
  Tree copy;
  for (const Piece& piece : pieces(mid->first))
    copy = merge(copy, make_node(nullptr, piece, next_priority(state.rng_state), nullptr));
  // The split uses the unchanged root, so to counts in the text before the copy. Copying 1 to 3 of
  // "abcdef" to 5 gives "abcdebcf".
  auto at = split_at(doc, doc.root, to);
  if (!at) return std::unexpected(at.error());
  commit_root(state, merge(merge(at->first, copy), at->second), continues);
  return {};
}

Io<void> replace_range(EditState& state, uint64_t start, uint64_t end, std::string_view text,
                       bool continues) {
  const uint64_t n = state.document.length();
  start = std::min(start, n);
  // With 10 bytes, start 12 and end 5 both become 10, an insertion at the end.
  end = std::min(std::max(end, start), n);
  if (start == end && text.empty()) return {};
  std::optional<Piece> piece;
  if (!text.empty()) {
    // The text goes in first because the record holds only its offset, length and checksum, not
    // the text itself.
    auto offset = state.document.added->append(text);
    if (!offset) return std::unexpected(offset.error());
    piece = Piece{*offset, text.size(),
                  static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')),
                  PieceSource::Added};
  }
  EditRecord record{start,       end,
                    continues,   piece ? piece->offset : 0,
                    text.size(), text.empty() ? 0 : crc32_of(text)};
  if (auto written = write_record(state, record, true); !written) return written;
  if (auto changed = tree_replace(state, start, end, piece, continues); !changed) {
    withdraw_pending_record(state);
    return changed;
  }
  return maybe_compact_journal(state);
}

Io<void> copy_range(EditState& state, uint64_t start, uint64_t end, uint64_t to, bool continues) {
  const uint64_t n = state.document.length();
  start = std::min(start, n);
  end = std::min(std::max(end, start), n);
  to = std::min(to, n);
  if (start == end) return {};
  if (auto written = write_record(state, CopyRecord{start, end, to, continues}, true); !written)
    return written;
  if (auto changed = tree_copy_range(state, start, end, to, continues); !changed) {
    withdraw_pending_record(state);
    return changed;
  }
  return maybe_compact_journal(state);
}

// The current root moves to the redo side along with its journal ranges. The version still rises,
// so it never returns to an earlier value on undo.
bool undo_step(EditState& state) {
  if (state.undo_roots.empty()) return false;
  Tree previous = std::exchange(state.document.root, std::move(state.undo_roots.back()));
  state.undo_roots.pop_back();
  std::vector<ByteRange> ranges;
  if (!state.undo_ranges.empty()) {
    ranges = std::move(state.undo_ranges.back());
    state.undo_ranges.pop_back();
  }
  state.redo_roots.push_back(std::move(previous));
  state.redo_ranges.push_back(std::move(ranges));
  state.version += 1;
  return true;
}

bool redo_step(EditState& state) {
  if (state.redo_roots.empty()) return false;
  Tree previous = std::exchange(state.document.root, std::move(state.redo_roots.back()));
  state.redo_roots.pop_back();
  std::vector<ByteRange> ranges;
  if (!state.redo_ranges.empty()) {
    ranges = std::move(state.redo_ranges.back());
    state.redo_ranges.pop_back();
  }
  state.undo_roots.push_back(std::move(previous));
  state.undo_ranges.push_back(std::move(ranges));
  state.version += 1;
  return true;
}

Io<bool> undo(EditState& state) {
  if (state.undo_roots.empty()) return false;
  // Not set as pending: undo makes no commit, and the range would otherwise be picked up by the
  // next edit.
  if (auto written = write_record(state, UndoRecord{}, false); !written)
    return std::unexpected(written.error());
  undo_step(state);
  if (auto checked = maybe_compact_journal(state); !checked)
    return std::unexpected(checked.error());
  return true;
}

Io<bool> redo(EditState& state) {
  if (state.redo_roots.empty()) return false;
  if (auto written = write_record(state, RedoRecord{}, false); !written)
    return std::unexpected(written.error());
  redo_step(state);
  if (auto checked = maybe_compact_journal(state); !checked)
    return std::unexpected(checked.error());
  return true;
}

Io<void> remove_session_files(EditState& state) {
  if (!state.journal) return {};
  // The state gives up its journal before any file is removed, so later edits run unjournaled even
  // if an unlink fails.
  EditJournal journal = std::move(*state.journal);
  state.journal.reset();
  journal.file.close();
  for (const char* name : {"journal.uvo", "added.bin"}) {
    // A file that is already gone counts as removed.
    if (::unlink((journal.folder / name).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(IoError::last());
  }
  std::error_code ignored;
  // This removes a directory only when it is empty; a folder holding other files stays, and that
  // is not reported as an error.
  std::filesystem::remove(journal.folder, ignored);
  return {};
}

Io<EditJournal> reopen_journal(const std::filesystem::path& folder, uint64_t valid_length) {
  auto file = open_read_write(folder / "journal.uvo");
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return std::unexpected(IoError::last());
  if (static_cast<uint64_t>(info.st_size) != valid_length) {
    if (::ftruncate(file->fd(), static_cast<off_t>(valid_length)) != 0)
      return std::unexpected(IoError::last());
    // The cut reaches the disk before new records are written from valid_length on.
    if (auto flushed = flush_to_disk(*file); !flushed) return std::unexpected(flushed.error());
  }
  return EditJournal{folder, std::move(*file), valid_length};
}

}  // namespace uvo::large
