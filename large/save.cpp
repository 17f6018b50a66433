/*
 * Streams a document's pieces into a temporary sibling of its file, puts that sibling in the
 * file's place and reopens the document over the result. save_document and replace_all_document
 * copy the document under the edit lock, let write_over_file do the disk work and pass the line
 * index it returns to take_over, which moves later edits to the new session. Until the new bytes
 * are flushed, the old file is only read, so a failure or a cancel up to then costs no more than
 * the temporary file. save_range writes its own temporary file instead and leaves the session as
 * it is. The SaveRecord takes progress out of the running save and the cancel flag in, both by
 * relaxed atomics.
 */
#include "large/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "large/journal.hpp"
#include "large/open_document.hpp"
#include "large/replace_template.hpp"
#include "large/safe_write.hpp"

namespace uvo::large {

namespace fs = std::filesystem;

// Shorter unchanged pieces go through the buffer with their neighbours.
constexpr uint64_t kDirectCopyBytes = 1048576;
// Between two steps of a kernel copy the cancel flag is read and the progress stored.
constexpr uint64_t kDirectStep = 67108864;

// emplace leaves an existing entry alone, so a second save of the same document gets false and the
// first keeps its record. Test and insertion share one lock, so two callers cannot both succeed.
bool SaveTable::try_register(uint64_t id, std::shared_ptr<SaveRecord> record) {
  std::lock_guard lock(mutex_);
  return records_.emplace(id, std::move(record)).second;
}

void SaveTable::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  records_.erase(id);
}

// Hands out a shared pointer, so the record stays valid for the caller even when remove drops the
// entry right afterwards.
std::shared_ptr<SaveRecord> SaveTable::find(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

// An id without a record holds nothing back. The table's lock is already released when the flag is
// read; the pointer from find keeps the record alive.
bool SaveTable::holds_edits(uint64_t id) const {
  auto record = find(id);
  return record && !record->allow_edits.load(std::memory_order_relaxed);
}

// The two margins meet at 3200 MiB, where a fiftieth is 64 MiB. A document of 100 MiB needs 164
// MiB, one of 5 GiB about 102 MiB on top of its length. The addition saturates, so a huge length
// cannot wrap round to a small need.
uint64_t space_needed(uint64_t length) {
  return saturating_add(length, std::max(length / 50, kSpaceMargin));
}

std::optional<uint64_t> free_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return std::nullopt;
  // f_bavail leaves out the blocks reserved for privileged users and counts in units of f_frsize.
  // Both are widened first, so the product is taken in 64 bits.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

bool volume_kind(const fs::path& path) {
  auto name = volume_file_system(path);
  // A volume whose kind cannot be told counts as one that takes a replacement.
  if (!name) return false;
  for (const char* kind : {"vfat", "exfat", "nfs", "cifs", "smb2"})
    if (*name == kind) return true;
  return false;
}

namespace {

SaveError io_save_error(std::string text) {
  return SaveError::io_error(IoError::with_text(std::move(text)));
}

Io<FileHandle> create_new(const fs::path& path, mode_t mode) {
  // O_EXCL fails with EEXIST when the name is taken, even by a dangling link, so no existing file
  // is ever opened here. create_sibling builds its retry on that error.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return std::unexpected(IoError::last());
  return FileHandle(fd);
}

// A fresh sibling of target with tag, created new (another name when one is taken).
Io<std::pair<FileHandle, fs::path>> create_sibling(const fs::path& target, std::string_view tag,
                                                   mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto name = temp_sibling(target, tag);
    if (!name) return std::unexpected(name.error());
    auto file = create_new(*name, mode);
    if (file) return std::pair{std::move(*file), std::move(*name)};
    // Only a taken name is worth another try. Attempts run from 0 to 16, so the seventeenth
    // collision is returned as the error; a full disk or a missing folder ends the loop at once.
    if (file.error().os_code() != EEXIST || attempt >= 16) return std::unexpected(file.error());
  }
}

// Flushes to the disk and closes: the bytes are durable before anyone relies on them.
Io<void> finish_file(FileHandle& file) {
  if (auto flushed = flush_to_disk(file); !flushed) return flushed;
  file.close();
  return {};
}

// The unedited document as one piece over the whole original.
Document whole_original(const LargeSession& session) {
  Document doc;
  doc.source = session.source;
  const uint64_t n = session.source->len();
  // An empty file keeps an empty tree instead of a piece of length zero, so stream_document finds
  // nothing to loop over.
  if (n > 0) doc.root = make_node(nullptr, Piece{0, n, 0, PieceSource::Original}, 1, nullptr);
  return doc;
}

bool index_complete(const LargeSession& session) {
  std::shared_lock lock(session.index->lock);
  return session.index->index.complete;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: the byte 0xE9 would be -23 there and pass as less than
  // 0x80.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The file a write of path goes to: the one a symbolic link names, so the link stays a link.
std::expected<fs::path, SaveError> written_file(const fs::path& path) {
  std::error_code error;
  // A path that is missing or cannot be examined is no link here and comes back unchanged; the
  // steps that follow report its error. A link that leads nowhere fails in canonical, which needs
  // the named file to exist.
  if (!fs::is_symlink(path, error)) return path;
  fs::path place = fs::canonical(path, error);
  if (error) return std::unexpected(io_to_save_error(IoError::from_errno(error.value())));
  return place;
}

// Streams doc into a "tmp" sibling of the session's file and puts it in the file's place.
// Returns the new file's line index, built from the bytes written.
std::expected<LineIndex, SaveError> write_over_file(LargeSession& session, const Document& doc,
                                                    SaveRecord& record, ChunkFilter filter,
                                                    std::optional<Encoding> decode_from) {
  // Both optionals are dereferenced below without another test.
  if (!session.path || !session.fingerprint)
    return std::unexpected(io_save_error("this document has no file"));
  auto resolved = written_file(*session.path);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& path = *resolved;
  const uint64_t length = doc.length();
  IndexConfig config;
  // The index is copied so that the long write runs without its lock. While indexing is unfinished
  // this stays empty, and stream_document then reads every piece instead of letting the kernel
  // copy.
  std::optional<LineIndex> original;
  {
    std::shared_lock lock(session.index->lock);
    config = session.index->index.config;
    // Its checkpoints are a few bytes per MiB of the file.
    if (session.index->index.complete) original = session.index->index;
  }
  LineIndex index = new_line_index(config, length);

  remove_stale_siblings(path);
  // Checked early to spare writing a whole large file for a save that would be refused anyway. The
  // same check after the stream is the one that guards the replacement.
  if (auto same = file_unchanged(path, *session.fingerprint); !same)
    return std::unexpected(same.error());
  const uint64_t needed = space_needed(length);
  // When the free space cannot be told the save goes ahead, and a full disk shows up as a write
  // error.
  if (auto free = free_space(folder_of(path)); free && *free < needed)
    return std::unexpected(SaveError::no_space(needed, *free));

  // Private until it takes the file's place; the replacement gives it the file's mode.
  auto made = create_sibling(path, "tmp", 0600);
  if (!made) return std::unexpected(io_to_save_error(made.error()));
  FileHandle file = std::move(made->first);
  // From here on each early return also deletes the temporary file.
  TempGuard guard(made->second);

  StreamTarget target{
      &file, &index, &record, std::move(filter), decode_from, original ? &*original : nullptr};
  bool cancelled = false;
  // A cancel comes back as an ordinary I/O error; the separate flag is what turns it into the
  // cancelled kind.
  if (auto streamed = stream_document(doc, target, cancelled); !streamed)
    return std::unexpected(cancelled ? SaveError::cancelled() : io_to_save_error(streamed.error()));
  if (auto done = finish_file(file); !done) return std::unexpected(io_to_save_error(done.error()));
  // Flushing a large file takes time, so the flag is read once more. This is the last point where
  // a cancel counts: the steps below change the file itself.
  if (record.cancel.load(std::memory_order_relaxed)) return std::unexpected(SaveError::cancelled());

  const bool in_place = needs_in_place(path) || volume_kind(path);
  // The stream may have run for long. If another program wrote the file meanwhile, its content
  // must not be replaced.
  if (auto same = file_unchanged(path, *session.fingerprint); !same)
    return std::unexpected(same.error());
  bool rewritten = false;
  if (in_place) {
    auto done = write_via_copy(path, guard.path(), *session.source);
    if (!done) return std::unexpected(done.error());
    rewritten = *done;  // the guard deletes the temporary file
  }
  // Reached with rewritten false in two cases: a replacement was wanted from the start, or
  // write_via_copy could not move the source's reads and left everything as it was.
  if (!rewritten) {
    // The old content lives on under the backup name, and the source still reads it for holders of
    // the old session. The callback therefore leaves the deletion to the source, which it keeps
    // alive by its own shared pointer.
    auto source = session.source;
    auto replaced = replace_with_backup(path, guard.path(), guard,
                                        [source](fs::path backup) { source->remove_file(backup); });
    if (!replaced) return std::unexpected(replaced.error());
  }
  if (auto print = file_fingerprint(path); !print)
    return std::unexpected(io_to_save_error(print.error()));
  // The index was set up for the document's length, but a filter or a conversion changes the size:
  // five Windows-1252 bytes "caf\xE9\n" are written as six. The bytes scanned are the true total.
  // An empty file has nothing to scan and is complete at once.
  index.total = index.scanned;
  index.complete = index.total == 0;
  finish_index(index);
  return index;
}

// An absent list means that nobody records; a present but empty one means that recording runs and
// no edit has come yet. take_over relies on that difference.
void stop_recording(LargeSession& session) {
  std::lock_guard lock(session.pending_mutex);
  session.pending_changes.reset();
}

// Opens the written file, carries the edits recorded meanwhile over and makes the new session
// the old one's successor, all under the old edit lock, so every edit is in the written file,
// in the new session or forwarded to it. Only then does the old journal go: until the new
// session holds the carried edits on disk, a crash still finds them in the old one.
std::expected<std::shared_ptr<LargeSession>, SaveFault> take_over(LargeSession& session,
                                                                  LineIndex index) {
  // Opens by the session's own path, not the resolved one, so a document opened through a link
  // stays one. The index from the write goes along. This happens before the edit lock is taken, so
  // typing is not held up by it.
  auto opened = open_document(*session.path, session.session_root, std::move(index));
  if (!opened) {
    stop_recording(session);
    return std::unexpected(opened.error());
  }
  std::shared_ptr<LargeSession> fresh = *opened;
  std::lock_guard lock(session.edit_mutex);
  std::optional<std::vector<PendingChange>> changes;
  {
    std::lock_guard pending(session.pending_mutex);
    // Taking the list and ending the recording are one step under the lock, so no edit can slip in
    // between and be left behind.
    changes = std::exchange(session.pending_changes, std::nullopt);
  }
  if (changes) {
    for (PendingChange& change : *changes) {
      // The edits are replayed one by one in the order they were recorded, each with its own
      // continues flag.
      auto applied = apply_edits(*fresh, {std::move(change.edit)}, change.continues);
      if (!applied) return std::unexpected(applied.error());
    }
  }
  if (!session.successor) session.successor = fresh;
  const bool carried = changes && !changes->empty();
  if (carried) {
    // A failed flush does not fail the save: the file is written and the new session usable. The
    // early return skips the removal below.
    if (auto flushed = flush_journal(*fresh); !flushed) return fresh;  // the old journal stays
  }
  // An unedited document that was only converted has no editing state and no journal to remove.
  if (session.editing) {
    if (auto removed = remove_session_files(*session.editing); !removed)
      return std::unexpected(io_to_save_error(removed.error()));
  }
  return fresh;
}

}  // namespace

Io<void> copy_contents(const fs::path& from, const fs::path& to) {
  auto in = open_read_only(from);
  if (!in) return std::unexpected(in.error());
  auto out = open_read_write(to);
  if (!out) return std::unexpected(out.error());
  // Reads and writes both use the offset total, so neither depends on a file position. A read of
  // zero bytes is the end of the input.
  std::vector<char> buffer(kSaveBufferBytes);
  uint64_t total = 0;
  for (;;) {
    auto got = read_full_at(*in, total, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    if (auto w = write_all_at(*out, std::string_view(buffer.data(), *got), total); !w) return w;
    total += *got;
  }
  // Cut only after all bytes are written: 12 bytes copied over a file of 20 leave the old last 8
  // behind until here.
  if (::ftruncate(out->fd(), static_cast<off_t>(total)) != 0)
    return std::unexpected(IoError::last());
  return finish_file(*out);
}

// The order of the steps is the protection. The old content is copied, the document's reads move
// to that copy, and the marker naming it reaches the disk before the first byte of target changes.
// Overwriting earlier would change the text under the unchanged pieces of the open document.
std::expected<bool, SaveError> write_via_copy(const fs::path& target, const fs::path& temp,
                                              ByteSource& source) {
  auto made = create_sibling(target, "copy", 0600);
  if (!made) return std::unexpected(io_to_save_error(made.error()));
  const fs::path copy = made->second;
  made->first.close();
  if (auto copied = copy_contents(target, copy); !copied) {
    ::unlink(copy.c_str());
    return std::unexpected(io_to_save_error(copied.error()));
  }
  if (!source.move_reads(copy)) {
    ::unlink(copy.c_str());
    return false;
  }
  // The source owns the copy from now on, so the failures below return without unlinking it.
  source.remove_file(copy);

  auto marker = create_sibling(target, "inplace", 0600);
  if (!marker) return std::unexpected(io_to_save_error(marker.error()));
  const fs::path marker_path = marker->second;
  {
    // Only the file name is stored, as marker and copy lie in the same folder. Each following step
    // runs only if the one before succeeded, and the first error is the one reported.
    Io<void> written = write_all_at(marker->first, copy.filename().string(), 0);
    if (written) written = finish_file(marker->first);
    // The marker is what a crash during the rewrite is repaired from: its name must be on disk.
    if (written) written = sync_parent_folder(marker_path);
    if (!written) return std::unexpected(io_to_save_error(written.error()));
  }
  // copy_contents flushes target before it succeeds, so the marker is unlinked only when the new
  // bytes are on disk.
  if (auto rewritten = copy_contents(temp, target); !rewritten) {
    // A rewrite that stopped halfway leaves target mixed, so the old content is put back from the
    // copy. If that fails too, the marker stays for a later repair. The save is reported as failed
    // either way.
    if (copy_contents(copy, target)) ::unlink(marker_path.c_str());
    return std::unexpected(io_to_save_error(rewritten.error()));
  }
  ::unlink(marker_path.c_str());
  return true;
}

// Gathers bytes in out until a chunk is full, while window holds a stretch of the original read
// ahead. consumed counts document bytes and drives the progress; written counts file bytes and is
// the offset of the next write. The two part ways as soon as a filter or a conversion changes the
// length.
Io<uint64_t> stream_document(const Document& doc, StreamTarget& target, bool& cancelled) {
  const uint64_t length = doc.length();
  // A document of 6 bytes gets buffers of 6, an empty one of 1 and one of 20 MiB the full 8 MiB.
  const size_t n = static_cast<size_t>(std::min(std::max<uint64_t>(length, 1), kSaveBufferBytes));
  std::string out(n, '\0');
  size_t fill = 0;
  std::string window(n, '\0');
  uint64_t window_start = 0;
  size_t window_valid = 0;
  uint64_t consumed = 0;
  uint64_t written = 0;
  std::string filtered;
  std::string decoded;
  SaveRecord& record = *target.record;

  // k is the number of document bytes the chunk stands for, whatever the stages make of them. The
  // filter runs before the conversion, so it sees the document's own encoding.
  auto write_chunk = [&](std::string_view bytes, uint64_t k, bool last) -> Io<void> {
    if (target.filter) {
      filtered.clear();
      if (auto f = target.filter(bytes, last, filtered); !f) return f;
      bytes = filtered;
    }
    if (target.decode_from) {
      decoded = decode_text(*target.decode_from, bytes);
      bytes = decoded;
    }
    // The closing call may have nothing to write. A filter that held text back until last still
    // gets it out, since bytes is not empty then. With k above zero and no output the progress
    // advances all the same.
    if (k == 0 && bytes.empty()) return {};
    if (auto w = write_all_at(*target.file, bytes, written); !w) return w;
    // The index is fed after both stages, since it has to describe the file and not the document.
    if (target.index) scan_lines(*target.index, bytes);
    written += bytes.size();
    consumed += k;
    record.written.store(consumed, std::memory_order_relaxed);
    record.total.store(length, std::memory_order_relaxed);
    return {};
  };

  // Unchanged spans of the original go from file to file inside the kernel while the write
  // is plain; their lines come from the original's index.
  bool direct = target.original && !target.filter && !target.decode_from && target.index;
  auto copy_direct = [&](const Piece& piece) -> Io<bool> {
    // The buffered bytes come before this piece in the document, so they must reach the file
    // first; the kernel copy then continues at written.
    if (fill > 0) {
      if (auto w = write_chunk(std::string_view(out.data(), fill), fill, false); !w)
        return std::unexpected(w.error());
      fill = 0;
    }
    for (uint64_t c = 0; c < piece.length;) {
      if (record.cancel.load(std::memory_order_relaxed)) {
        cancelled = true;
        return io_fail("cancelled");
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.length - c, kDirectStep));
      auto copied = doc.source->copy_into(piece.offset + c, want, target.file->fd(), written);
      if (!copied) return std::unexpected(copied.error());
      // An empty inner optional means that this source cannot copy. Falling back is possible only
      // at c == 0, while nothing of the piece is in the file yet; later the caller would write its
      // beginning twice.
      if (!*copied) {
        if (c == 0) return false;  // this source cannot: the piece is read and written
        return io_fail("the file system stopped copying between the files");
      }
      // Zero bytes means the end of the original. Without this return the loop would never
      // advance.
      if (**copied == 0) return io_fail("the original file is shorter than when it was opened");
      c += **copied;
      written += **copied;
      consumed += **copied;
      record.written.store(consumed, std::memory_order_relaxed);
      record.total.store(length, std::memory_order_relaxed);
    }
    // The copied bytes never passed through this process, so their line breaks are taken from the
    // same span of the original's index.
    const uint64_t index_at = target.index->scanned;
    if (auto lines = scan_original_span(*target.index, *target.original, piece.offset,
                                        piece.offset + piece.length, reader_of(*doc.source));
        !lines)
      return std::unexpected(lines.error());
    // The index must advance by exactly the piece's length, or later lines would point to wrong
    // offsets in the new file.
    if (target.index->scanned - index_at != piece.length)
      return io_fail("the original file is shorter than when it was opened");
    return true;
  };

  for (const Piece& piece : pieces(doc.root)) {
    if (direct && piece.source == PieceSource::Original && piece.length >= kDirectCopyBytes) {
      auto copied = copy_direct(piece);
      if (!copied) return std::unexpected(copied.error());
      if (*copied) continue;
      // One refusal switches kernel copies off for the rest of the document. This piece falls
      // through to the loop below, with out already emptied by copy_direct.
      direct = false;
    }
    uint64_t c = 0;
    while (c < piece.length) {
      if (record.cancel.load(std::memory_order_relaxed)) {
        cancelled = true;
        return io_fail("cancelled");
      }
      // Never more than the room left in out, so fill meets n exactly and the test below can use
      // equality.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.length - c, n - fill));
      size_t got = 0;
      if (piece.source == PieceSource::Added) {
        auto read = read_piece(doc, piece, c, out.data() + fill, want);
        if (!read) return std::unexpected(read.error());
        got = *read;
      } else {
        const uint64_t o = piece.offset + c;
        // Small pieces close together share one read: after an edit of 3 bytes at 5000000 the next
        // piece starts at 5000003, still inside a window that began at 0. window_valid starts at
        // zero, so the first lookup always reads.
        if (o < window_start || o >= window_start + window_valid) {
          window_start = o;
          auto read = read_fully(*doc.source, o, window.data(), n);
          if (!read) return std::unexpected(read.error());
          window_valid = *read;
        }
        if (o < window_start + window_valid) {
          // Takes what the window still has. With 8 bytes left and 100 wanted, 8 are copied and
          // the next turn reads a new window right behind them.
          got = std::min(static_cast<size_t>(window_start + window_valid - o), want);
          std::memcpy(out.data() + fill, window.data() + (o - window_start), got);
        }
      }
      // Nothing came although the piece is not finished, so the original ends too early. Going on
      // would loop forever.
      if (got == 0) return io_fail("the original file is shorter than when it was opened");
      fill += got;
      c += got;
      if (fill == n) {
        if (auto w = write_chunk(std::string_view(out.data(), n), n, false); !w)
          return std::unexpected(w.error());
        fill = 0;
      }
    }
  }
  // Runs even with an empty buffer, because a filter has to see last set to release what it holds
  // back.
  if (auto w = write_chunk(std::string_view(out.data(), fill), fill, true); !w)
    return std::unexpected(w.error());
  return written;
}

std::expected<std::shared_ptr<LargeSession>, SaveFault> save_document(LargeSession& session,
                                                                      SaveRecord& record,
                                                                      bool utf8) {
  const Encoding encoding = session.encoding();
  const bool convert = utf8 && encoding != Encoding::Utf8;
  std::optional<Document> doc;
  bool recording = false;
  {
    // Copying the document and starting the list of later edits happen under one hold of the edit
    // lock, so an edit is either in the copy or in the list. The pending lock is taken inside the
    // edit lock, the same order as in take_over.
    std::lock_guard lock(session.edit_mutex);
    if (session.editing) {
      doc = session.editing->document;
      // A plain save lets typing go on: changes from now on are carried over afterwards.
      if (!convert) {
        std::lock_guard pending(session.pending_mutex);
        session.pending_changes.emplace();
        recording = true;
      }
    }
  }
  if (!doc) {
    if (!convert) return nullptr;
    // Refuses at once instead of waiting for the indexing to finish.
    if (!index_complete(session))
      return std::unexpected(io_save_error("the file is still being indexed"));
    doc = whole_original(session);
  }
  auto index = write_over_file(session, *doc, record, nullptr,
                               convert ? std::optional(encoding) : std::nullopt);
  if (!index) {
    // take_over ends the recording by itself, so only this path has to do it.
    if (recording) stop_recording(session);
    return std::unexpected(index.error());
  }
  return take_over(session, std::move(*index));
}

std::expected<ReplaceOutcome, SaveFault> replace_all_document(LargeSession& session,
                                                              SaveRecord& record,
                                                              const QueryDto& query,
                                                              std::string replacement) {
  std::optional<Document> doc;
  {
    // Starts no list of later edits, unlike a plain save, so take_over finds none to carry over.
    std::lock_guard lock(session.edit_mutex);
    if (session.editing) doc = session.editing->document;
  }
  if (!doc) {
    if (!index_complete(session))
      return std::unexpected(io_save_error("the file is still being indexed"));
    doc = whole_original(session);
  }
  if (!session.path || !session.fingerprint)
    return std::unexpected(io_save_error("this document has no file"));
  const Encoding encoding = session.encoding();
  // Pattern and replacement arrive as UTF-8, while the filter compares raw document bytes. They
  // agree only for ASCII: "é" is C3 A9 in the query but E9 in a Windows-1252 file.
  if (encoding != Encoding::Utf8 && (!is_ascii(query.pattern) || !is_ascii(replacement)))
    return std::unexpected(
        io_save_error("replace all needs UTF-8, or ASCII text in this encoding"));
  // Compiled before anything is written, so a bad query costs no disk work.
  auto compiled = compile_query(query, kRegexLongest, encoding);
  if (!compiled) return std::unexpected(io_save_error(compiled.error().text()));
  // Shared because std::function needs a copyable callable, and because the count is read here
  // after the filter has been moved away.
  auto replacer = std::make_shared<Replacer>(*compiled, (*compiled)->longest(),
                                             std::move(replacement), query.regex);
  ChunkFilter filter = [replacer](std::string_view in, bool last, std::string& out) {
    return replacer->feed(in, last, out);
  };
  auto index = write_over_file(session, *doc, record, std::move(filter), std::nullopt);
  if (!index) return std::unexpected(index.error());
  auto fresh = take_over(session, std::move(*index));
  if (!fresh) return std::unexpected(fresh.error());
  return ReplaceOutcome{*fresh, replacer->count()};
}

std::expected<void, SaveError> put_in_place(const fs::path& target, TempGuard& guard) {
  struct stat info {};
  // lstat looks at the name itself, so a link that leads nowhere still counts as an existing
  // target.
  if (::lstat(target.c_str(), &info) == 0) return replace_with_backup(target, guard.path(), guard);
  if (::rename(guard.path().c_str(), target.c_str()) != 0)
    return std::unexpected(io_to_save_error(IoError::last()));
  // Disarmed only after the rename: a failed one still has its temporary file deleted, and after a
  // successful one the guard's name is gone.
  guard.disarm();
  if (auto synced = sync_parent_folder(target); !synced)
    return std::unexpected(io_to_save_error(synced.error()));
  return {};
}

std::expected<void, SaveError> write_utf16_over(const fs::path& from, const fs::path& target,
                                                Utf16Kind kind) {
  auto resolved = written_file(target);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& place = *resolved;
  struct stat input {};
  if (::stat(from.c_str(), &input) != 0) return std::unexpected(io_to_save_error(IoError::last()));
  // Two bytes per UTF-8 byte at most (ASCII), and the mark.
  const auto in_size = static_cast<uint64_t>(input.st_size);
  const uint64_t needed = space_needed(saturating_add(saturating_add(in_size, in_size), 2));
  if (auto free = free_space(folder_of(place)); free && *free < needed)
    return std::unexpected(SaveError::no_space(needed, *free));

  struct stat info {};
  const bool exists = ::stat(place.c_str(), &info) == 0;
  auto made = create_sibling(place, "tmp", exists ? 0600 : 0666);
  if (!made) return std::unexpected(io_to_save_error(made.error()));
  // Only the name is needed, since the conversion is given paths.
  made->first.close();
  TempGuard guard(made->second);
  if (auto converted = convert_utf16(from, guard.path(), kind.big_endian, kind.bom); !converted)
    return std::unexpected(io_to_save_error(converted.error()));
  return put_in_place(place, guard);
}

std::expected<void, SaveError> save_range(LargeSession& session, SaveRecord& record, uint64_t start,
                                          uint64_t end, const RangeTarget& target) {
  const fs::path& path = target.path;
  // Both paths are made canonical, so links and other spellings of the same file are caught. A
  // target that does not exist yet fails in canonical and cannot be the same file.
  for (const auto& own : {session.path, target.original}) {
    if (!own) continue;
    std::error_code a, b;
    const fs::path mine = fs::canonical(*own, a);
    const fs::path other = fs::canonical(path, b);
    if (!a && !b && mine == other) return std::unexpected(SaveError::same_file());
  }
  // A reader of the document as it is now that holds no lock while the copy runs.
  std::shared_ptr<const ByteSource> reader = search_source(session);
  // The end is cut to the document and a start beyond it gives size 0. With 11 bytes, the range
  // from 8 to a huge end has 3 bytes, and the one from 20 to 30 writes an empty file.
  const uint64_t e = std::min(end, reader->len());
  const uint64_t size = start < e ? e - start : 0;
  // A UTF-16 target is converted from a UTF-8 copy beside it: both exist for a while.
  const uint64_t converted = target.utf16 ? saturating_add(saturating_add(size, size), 2) : 0;
  // A range of 100 bytes as UTF-16 needs 100 for the copy, 202 for the converted file and the flat
  // margin; the fiftieth of space_needed is not used here.
  const uint64_t needed = saturating_add(saturating_add(size, converted), kSpaceMargin);
  if (auto free = free_space(folder_of(path)); free && *free < needed)
    return std::unexpected(SaveError::no_space(needed, *free));

  struct stat info {};
  const bool exists = ::lstat(path.c_str(), &info) == 0;
  // A new file gets the usual mode (the umask applies); a replacement takes the old file's.
  auto made = create_sibling(path, "tmp", exists || target.utf16 ? 0600 : 0666);
  if (!made) return std::unexpected(io_to_save_error(made.error()));
  FileHandle file = std::move(made->first);
  TempGuard guard(made->second);

  std::string buffer(static_cast<size_t>(std::min(std::max<uint64_t>(size, 1), kSaveBufferBytes)),
                     '\0');
  for (uint64_t pos = start; pos < e;) {
    if (record.cancel.load(std::memory_order_relaxed))
      return std::unexpected(SaveError::cancelled());
    const size_t want = static_cast<size_t>(std::min<uint64_t>(e - pos, buffer.size()));
    // A read may return less than asked, so pos advances by what came. Writes go to pos - start,
    // as the range begins at the new file's first byte.
    auto got = read_fully(*reader, pos, buffer.data(), want);
    if (!got) return std::unexpected(io_to_save_error(got.error()));
    if (*got == 0)
      return std::unexpected(io_save_error("the original file is shorter than when it was opened"));
    if (auto w = write_all_at(file, std::string_view(buffer.data(), *got), pos - start); !w)
      return std::unexpected(io_to_save_error(w.error()));
    pos += *got;
    record.written.store(pos - start, std::memory_order_relaxed);
    record.total.store(size, std::memory_order_relaxed);
  }
  if (target.utf16) {
    // Only an intermediate: the UTF-16 file is the one flushed before it takes the target's
    // place, and the target stays as it was until then.
    file.close();
    // write_utf16_over takes no record, so a cancel raised during the conversion has no effect.
    if (record.cancel.load(std::memory_order_relaxed))
      return std::unexpected(SaveError::cancelled());
    return write_utf16_over(guard.path(), path, *target.utf16);
  }
  if (auto done = finish_file(file); !done) return std::unexpected(io_to_save_error(done.error()));
  if (record.cancel.load(std::memory_order_relaxed)) return std::unexpected(SaveError::cancelled());
  return put_in_place(path, guard);
}

}  // namespace uvo::large
