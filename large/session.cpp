/*
 * Carries one large document from opening to closing: start_index detects the encoding and lets a
 * detached thread build the line index, and the first edit creates the edit state, with a journal
 * on disk when a path and a session root are known. Edits and undo run under edit_mutex and end in
 * publish_snapshot, which replaces what readers see and marks the journal dirty. Readers call
 * read_snapshot and get either the last published document or the original together with the
 * index's read lock. A second thread calls flush_journal every two seconds for as long as the
 * session lives. Editing needs a complete index, so start_journal refuses until the index thread
 * is done.
 */
#include "large/session.hpp"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "large/columns.hpp"
#include "large/index_cache.hpp"
#include "large/journal.hpp"
#include "platform/utf8.hpp"

namespace uvo::large {

// Nothing is joined here. The index thread owns its own references and ends when it sees the stop
// flag, and the search job is told to stop in the same way. The final flush covers edits made
// since the journal thread's last round.
LargeSession::~LargeSession() {
  index_stop->store(true);
  clear_search(*this);
  (void)flush_journal(*this);
}

Encoding LargeSession::encoding() const {
  std::shared_lock lock(encoding_mutex_);
  return encoding_;
}

// The two locks are taken one after the other, never nested, because the encoding lock must not be
// held together with another.
void LargeSession::set_encoding(Encoding encoding) {
  {
    std::unique_lock lock(encoding_mutex_);
    encoding_ = encoding;
  }
  // Column checkpoints measured in the old encoding are void.
  std::lock_guard lock(column_caches_mutex);
  column_caches.clear();
}

Lookup<uint64_t> Snapshot::line_of_offset(uint64_t offset) const {
  if (document_) {
    if (offset > document_->len()) return std::nullopt;
    auto line = line_breaks_before(document_->document(), offset);
    if (!line) return std::unexpected(line.error());
    return *line;
  }
  return large::line_of_offset(index_->index, offset, reader_of(*source_));
}

uint64_t Snapshot::known_line_breaks() const {
  return document_ ? document_->document().line_breaks() : index_->index.line_breaks;
}

Lookup<uint64_t> Snapshot::line_start(uint64_t line) const {
  if (document_) return find_line_start(document_->document(), line);
  return large::line_start(index_->index, line, reader_of(*source_));
}

// Once edits are published, the snapshot gets its own DocumentSource and needs no index lock.
// Before that it keeps the index's read lock, so a long-lived snapshot holds back the index
// thread's writes; keep it short.
Snapshot read_snapshot(const LargeSession& session) {
  Snapshot snapshot;
  {
    std::shared_lock lock(session.snapshot_lock);
    if (session.snapshot_slot) {
      snapshot.document_ = std::make_shared<DocumentSource>(session.snapshot_slot->document);
      snapshot.version_ = session.snapshot_slot->version;
      return snapshot;
    }
  }
  // A first edit may be published between the two locks. The snapshot then shows the original,
  // which edits leave untouched, so it is merely one step older. The index pointer is declared
  // before the lock in Snapshot, so on destruction the lock is released while the index still
  // exists.
  snapshot.index_ = session.index;
  snapshot.index_lock_ = std::shared_lock(session.index->lock);
  snapshot.source_ = session.source;
  return snapshot;
}

// Callers hold edit_mutex, so versions reach the slot in the order the edits were made. Column
// caches are keyed by line number, and an edit can shift those numbers or change a line's content,
// so they are emptied whole.
void publish_snapshot(LargeSession& session, const EditState& state) {
  {
    std::unique_lock lock(session.snapshot_lock);
    session.snapshot_slot = LargeSession::Published{state.document, state.version};
  }
  {
    std::lock_guard lock(session.column_caches_mutex);
    session.column_caches.clear();
  }
  session.journal_dirty.store(true);
}

namespace {

// Whether a sample is well-formed UTF-8; a sequence cut by the sample's end counts only when
// the sample reaches the end of the file.
bool sample_valid(std::string_view bytes, bool reaches_end) {
  // Bytes after the valid prefix are accepted only as the beginning of a sequence that the sample
  // cut off. Such a remainder has one to three bytes, so four or more mean a real error.
  const size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return true;
  if (reaches_end) return false;
  // The rest must be the start of one sequence cut short.
  std::string_view rest = bytes.substr(valid);
  if (rest.size() >= 4) return false;
  const unsigned char lead = static_cast<unsigned char>(rest[0]);
  // The sequence length follows from the lead byte. Leads above 0xF4 also get 3 here, but no
  // continuation makes them valid, so the final check turns them down.
  const size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (need == 0 || rest.size() >= need) return false;
  // A valid continuation can complete it: append continuation bytes and check.
  std::string probe(rest);
  // The filler must be a legal second byte: after 0xE0 that starts at 0xA0, after 0xF0 at 0x90,
  // otherwise 0x80 will do. For a remainder E2 82, need is 3, one 0x80 is added, and E2 82 80
  // passes.
  while (probe.size() < need)
    probe.push_back(static_cast<char>(0x80 + (lead == 0xE0 ? 0x20 : lead == 0xF0 ? 0x10 : 0)));
  return is_valid_utf8(probe);
}

}  // namespace

// A byte-order mark settles the matter at once. Otherwise the first 1 MiB is checked, and for
// longer files 16 further samples of 64 KiB, so an invalid byte between the samples goes
// unnoticed. A failed read gives the default, UTF-8 without a mark.
Detected detect_encoding(const ByteSource& source) {
  const uint64_t total = source.len();
  char mark[3];
  auto got = read_fully(source, 0, mark, 3);
  if (!got) return {};
  if (*got == 3 && std::memcmp(mark, "\xEF\xBB\xBF", 3) == 0) return {Encoding::Utf8, 3};
  std::vector<char> buffer(1048576);
  got = read_fully(source, 0, buffer.data(), buffer.size());
  if (!got) return {};
  bool valid = sample_valid(std::string_view(buffer.data(), *got), *got >= total);
  if (valid && total > 1048576) {
    for (uint64_t i = 1; i <= 16 && valid; ++i) {
      // Dividing by 17 spreads the samples evenly and keeps the last one before the end:
      // 17,000,000 bytes give the offsets 1,000,000 to 16,000,000.
      const uint64_t offset = i * (total / 17);
      got = read_fully(source, offset, buffer.data(), 65536);
      if (!got) return {};
      std::string_view sample(buffer.data(), *got);
      // The offset can fall inside a character. A UTF-8 sequence has at most three continuation
      // bytes, so up to three are skipped; a fourth stays in the sample and makes it invalid.
      size_t skip = 0;
      while (skip < 3 && skip < sample.size() &&
             (static_cast<unsigned char>(sample[skip]) & 0xC0) == 0x80)
        ++skip;
      valid = sample_valid(sample.substr(skip), offset + *got >= total);
    }
  }
  return {valid ? Encoding::Utf8 : Encoding::Windows1252, 0};
}

std::shared_ptr<LargeSession> start_index(std::shared_ptr<ByteSource> source,
                                          const IndexConfig& config,
                                          std::optional<std::filesystem::path> path,
                                          std::optional<Fingerprint> fingerprint,
                                          std::optional<std::filesystem::path> journal_root,
                                          std::optional<LineIndex> index,
                                          std::optional<CacheTarget> cache_target) {
  const Detected detected = detect_encoding(*source);
  // Remembered before the index is moved from, since the choice is needed again below. With an
  // index handed in, no thread starts and cache_target goes unused.
  const bool handed_in = index.has_value();
  auto session = std::make_shared<LargeSession>();
  session->fingerprint = std::move(fingerprint);
  session->path = std::move(path);
  session->session_root = std::move(journal_root);
  session->index = std::make_shared<SharedIndex>(handed_in ? std::move(*index)
                                                           : new_line_index(config, source->len()));
  session->source = source;
  session->bom_len = detected.bom_len;
  session->set_encoding(detected.encoding);
  if (handed_in) return session;

  // The job holds only the shared parts, never the session, so closing never waits for it.
  auto job = [source, shared = session->index, stop = session->index_stop,
              errors = session->status_error, config, target = std::move(cache_target)] {
    index_range(*source, *shared, *stop, *errors, config, [&](const LineIndex& done) {
      if (target) write_index_cache(target->path, target->fingerprint, done);
    });
  };
  // Creating a thread can throw when the system has none to give. The session is still returned,
  // with the error in its status slot; the index stays incomplete, so the document can be read but
  // not edited.
  try {
    std::thread thread([job = std::move(job)] {
      pthread_setname_np(pthread_self(), "uvo-code-index");
      job();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    session->status_error->set(std::string("could not start indexing: ") +
                               os_error_text(error.code().value()));
  }
  return session;
}

// line_count stays absent until the index is complete, while known_lines grows with the scan. Both
// are line breaks plus one, so an empty document has one line and "a\nb\n" has three.
StatusRecord document_status(const LargeSession& session) {
  StatusRecord status;
  Snapshot snapshot = read_snapshot(session);
  status.error = session.status_error->get();
  if (const Document* doc = snapshot.document()) {
    {
      // An edited snapshot holds no index lock, so taking it here is allowed. The two values
      // describe the original's index, not the edited text.
      std::shared_lock lock(session.index->lock);
      status.longest_line = session.index->index.longest;
      status.index_memory = session.index->index.memory_bytes();
    }
    status.total_bytes = status.scanned_bytes = doc->length();
    status.known_lines = doc->line_breaks() + 1;
    status.line_count = status.known_lines;
    status.complete = true;
    return status;
  }
  // The snapshot holds the index's read lock: read the index through it, not a second lock.
  const LineIndex& index = session.index->index;
  status.total_bytes = index.total;
  status.scanned_bytes = index.scanned;
  status.known_lines = index.line_breaks + 1;
  if (index.complete) status.line_count = index.line_breaks + 1;
  status.longest_line = index.longest;
  status.index_memory = index.memory_bytes();
  status.complete = index.complete;
  return status;
}

// Locks edit_mutex itself, so it must not be called with that mutex held. The index lock is
// released before edit_mutex is taken.
EditStateRecord edit_state(LargeSession& session, std::optional<ByteRange> range) {
  EditStateRecord record;
  record.range = range;
  bool complete;
  {
    std::shared_lock lock(session.index->lock);
    complete = session.index->index.complete;
  }
  // An error in the status slot, such as a failed journal flush, makes the document report itself
  // as not editable until the slot is empty again.
  record.editable = complete && session.status_error->empty();
  std::lock_guard lock(session.edit_mutex);
  if (!session.editing) {
    record.length = session.source->len();
    return record;
  }
  const EditState& state = *session.editing;
  record.version = state.version;
  record.length = state.document.length();
  // Compares roots rather than text: being back at the saved root counts as unmodified.
  record.modified = state.document.root != state.saved_root;
  record.can_undo = !state.undo_roots.empty();
  record.can_redo = !state.redo_roots.empty();
  return record;
}

// Callers hold edit_mutex and store the result in session.editing, so this runs again only if an
// earlier attempt failed. Without both a session root and a path, the edit state works without a
// journal.
std::expected<EditState, EditError> start_journal(LargeSession& session) {
  {
    std::shared_lock lock(session.index->lock);
    if (!session.index->index.complete) return std::unexpected(EditError::not_indexed());
  }
  auto lines = std::make_shared<LocalLineSource>(session.index, session.source);
  auto io = [](const IoError& error) { return std::unexpected(EditError::from_io(error)); };
  std::optional<EditState> state;
  if (session.session_root && session.path) {
    const auto folder = *session.session_root / session_folder_name();
    const std::string header_path = utf8_lossy(session.path->string());
    auto print = session.source->fingerprint();
    if (!print) return io(print.error());
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return io(IoError::from_errno(made.value()));
    // The journal holds what the user typed: the folder is the user's alone.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, made);
    auto journal = create_truncated(folder / "journal.uvo");
    if (!journal) return io(journal.error());
    auto added = create_truncated(folder / "added.bin");
    if (!added) return io(added.error());
    // The header is written and flushed before the state exists, so no edit can be recorded ahead
    // of it. Its size is then handed to both the journal and the state.
    const std::string header = encode_journal_header(*print, header_path);
    if (auto w = write_all_at(*journal, header, 0); !w) return io(w.error());
    if (auto f = flush_to_disk(*journal); !f) return io(f.error());
    if (auto f = flush_to_disk(*added); !f) return io(f.error());
    auto store = std::make_shared<AddedStore>(std::move(*added));
    auto made_state = new_edit_state(session.source, lines, store);
    if (!made_state) return io(made_state.error());
    state = std::move(*made_state);
    state->journal = EditJournal{folder, std::move(*journal), header.size()};
    state->header_len = header.size();
    // Started after the last step that can fail, so a failed start leaves no thread behind. The
    // thread's first flush comes two seconds later and waits for edit_mutex if an edit still holds
    // it.
    spawn_journal_thread(session);
  } else {
    auto made_state = new_unjournaled_edit_state(session.source, lines);
    if (!made_state) return io(made_state.error());
    state = std::move(*made_state);
  }
  state->document.added->set_cache_limit(session.memory_share.load());
  return std::move(*state);
}

void spawn_journal_thread(LargeSession& session) {
  // A strong reference here would keep the session alive for good. The thread holds one only while
  // it flushes, and ends at the first round that finds the session gone. If its reference happens
  // to be the last, the destructor runs on this thread.
  std::weak_ptr<LargeSession> weak = session.weak_from_this();
  try {
    std::thread([weak] {
      pthread_setname_np(pthread_self(), "uvo-code-journal");
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto strong = weak.lock();
        if (!strong) return;
        (void)flush_journal(*strong);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Records still reach the disk when the system writes them back or at the final flush.
  }
}

Io<void> flush_journal(LargeSession& session) {
  // The flag is lowered before the flush. An edit that arrives during it raises the flag again and
  // gets another round; lowering it afterwards could wipe out that signal.
  if (!session.journal_dirty.exchange(false)) return {};
  Io<void> result;
  {
    // The mutex is held through the disk writes, so edits wait for them. The added bytes are
    // flushed before the journal file, and a failure there skips the journal.
    std::lock_guard lock(session.edit_mutex);
    if (session.editing && session.editing->journal) {
      result = session.editing->document.added->flush();
      if (result) result = flush_to_disk(session.editing->journal->file);
    }
  }
  std::lock_guard lock(session.journal_error_mutex);
  if (!result) {
    // Raising the flag again makes the next round retry even if nobody types in between.
    session.journal_dirty.store(true);
    session.journal_error = "journal: " + result.error().text();
    session.status_error->set(*session.journal_error);
    return result;
  }
  // A flush that works again makes the document editable again: a transient failure (a full
  // disk that was cleared) must not leave it read-only for good.
  if (session.journal_error) {
    session.status_error->clear_if(*session.journal_error);
    session.journal_error.reset();
  }
  return {};
}

std::optional<std::filesystem::path> journal_folder(LargeSession& session) {
  std::lock_guard lock(session.edit_mutex);
  if (!session.editing || !session.editing->journal) return std::nullopt;
  return session.editing->journal->folder;
}

// UTF-8 text passes through unchanged. In another encoding, a character it lacks fails the whole
// text: windows-1252 stores é as the single byte E9 but has nothing for →.
std::expected<std::string, EditError> encode_for_document(const LargeSession& session,
                                                          std::string_view text) {
  const Encoding encoding = session.encoding();
  if (encoding == Encoding::Utf8) return std::string(text);
  std::optional<char32_t> unencodable;
  std::string bytes = encode_text(encoding, text, unencodable);
  if (unencodable) return std::unexpected(EditError::unencodable(*unencodable));
  return bytes;
}

std::string decode_range(const LargeSession& session, std::string_view bytes) {
  return decode_text(session.encoding(), bytes);
}

// The result is raw bytes in the document's encoding, not decoded; decode_range does that.
Io<std::string> text_of_range(const LargeSession& session, uint64_t start, uint64_t end) {
  Snapshot snapshot = read_snapshot(session);
  const ByteSource& reader = snapshot.reader();
  const uint64_t e = std::min(end, reader.len());
  // The comparison keeps the unsigned subtraction from wrapping. With a length of 10, the range 8
  // to 20 gives two bytes, and 12 to 20 gives none.
  std::string bytes(e > start ? e - start : 0, '\0');
  if (bytes.empty()) return bytes;
  // A source may answer a read in parts; the range is read to its end.
  auto got = read_fully(reader, start, bytes.data(), bytes.size());
  if (!got) return std::unexpected(got.error());
  bytes.resize(std::min(bytes.size(), *got));
  return bytes;
}

// The first line feed decides for the whole document. If none turns up in roughly the first 1 MiB,
// or the document is empty, the answer is Crlf.
Io<LineEnding> line_ending_of(const LargeSession& session) {
  Snapshot snapshot = read_snapshot(session);
  const ByteSource& reader = snapshot.reader();
  std::vector<char> buffer(65536);
  uint64_t pos = 0;
  for (;;) {
    if (pos >= std::min<uint64_t>(reader.len(), 1048576)) return LineEnding::Crlf;
    auto got = reader.read_at(pos, buffer.data(), buffer.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return LineEnding::Crlf;
    const void* hit = std::memchr(buffer.data(), '\n', *got);
    if (!hit) {
      pos += *got;
      continue;
    }
    const size_t i = static_cast<size_t>(static_cast<const char*>(hit) - buffer.data());
    // With the line feed first in the buffer, the byte before it belongs to the previous read and
    // is fetched again. For a carriage return at 65535 and a line feed at 65536, i is 0 and the
    // byte at 65535 is read. At position 0 there is no byte before it, so the ending is Lf.
    if (i > 0) return buffer[i - 1] == '\r' ? LineEnding::Crlf : LineEnding::Lf;
    if (pos == 0) return LineEnding::Lf;
    char before = 0;
    auto one = reader.read_at(pos - 1, &before, 1);
    if (!one) return std::unexpected(one.error());
    return before == '\r' ? LineEnding::Crlf : LineEnding::Lf;
  }
}

namespace {

void record_pending_change(LargeSession& session, const EditOp& edit, bool continues) {
  std::lock_guard lock(session.pending_mutex);
  // The list exists only while a save is under way; outside one the change is dropped here.
  // Callers hold edit_mutex, so the list keeps the order in which edits were applied.
  if (session.pending_changes) session.pending_changes->push_back({edit, continues});
}

// Keeps edits behind the byte-order mark: with a mark of 3 bytes, a replacement of 0 to 1 becomes
// an insertion at 3. In other encodings the mark's bytes count as ordinary content.
uint64_t least_editable(const LargeSession& session) {
  return session.encoding() == Encoding::Utf8 ? session.bom_len : 0;
}

// Where an undo or redo changed the document: the common prefix and suffix of the runs.
ByteRange changed_range(const Tree& before, const Tree& after) {
  // Runs are compared by source and offset, so no text is read. Suppose original 0 to 100 gains 5
  // typed bytes at 40: the prefix stops at 40, the suffix covers 60, and the result is 40 to 105 -
  // 60 = 45. Undoing that insertion gives the empty range 40 to 40.
  const auto a = merged_runs(before);
  const auto b = merged_runs(after);
  const uint64_t n_new = tree_bytes(after);
  const uint64_t limit = std::min(tree_bytes(before), n_new);
  uint64_t p = 0;
  {
    size_t i = 0, j = 0;
    uint64_t ai = 0, bj = 0;
    while (p < limit && i < a.size() && j < b.size()) {
      if (a[i].source != b[j].source || a[i].offset + ai != b[j].offset + bj) break;
      const uint64_t k = std::min({a[i].length - ai, b[j].length - bj, limit - p});
      p += k;
      ai += k;
      bj += k;
      if (ai == a[i].length) ++i, ai = 0;
      if (bj == b[j].length) ++j, bj = 0;
    }
  }
  uint64_t q = 0;
  {
    size_t i = a.size(), j = b.size();
    uint64_t ai = 0, bj = 0;  // walked from each run's end
    // The suffix may use only what the prefix left over. If original 0 to 10 is followed by a copy
    // of itself, the prefix takes all 10 bytes of the limit; without this bound the suffix would
    // match them again and hide the change at 10 to 20.
    while (q < limit - p && i > 0 && j > 0) {
      const Run& ra = a[i - 1];
      const Run& rb = b[j - 1];
      if (ra.source != rb.source || ra.offset + ra.length - ai != rb.offset + rb.length - bj) break;
      const uint64_t k = std::min({ra.length - ai, rb.length - bj, limit - p - q});
      q += k;
      ai += k;
      bj += k;
      if (ai == ra.length) --i, ai = 0;
      if (bj == rb.length) --j, bj = 0;
    }
  }
  return {p, n_new - q};
}

}  // namespace

std::expected<EditStateRecord, EditError> edit_range(LargeSession& session, uint64_t start,
                                                     uint64_t end, std::string_view bytes,
                                                     bool continues) {
  start = std::max(start, least_editable(session));
  end = std::max(end, start);
  uint64_t s;
  {
    std::unique_lock lock(session.edit_mutex);
    // A session with a successor takes no more edits itself. Its own lock is released before the
    // call, so the two edit mutexes are never held together, and the copied pointer keeps the
    // successor alive.
    if (session.successor) {
      auto next = session.successor;
      lock.unlock();
      return edit_range(*next, start, end, bytes, continues);
    }
    if (!session.editing) {
      auto made = start_journal(session);
      if (!made) return std::unexpected(made.error());
      session.editing = std::move(*made);
    }
    EditState& state = *session.editing;
    // Computed before the replacement, while the length is still the old one: a start beyond the
    // end is reported as an edit at the end.
    s = std::min(start, state.document.length());
    if (auto done = replace_range(state, start, end, bytes, continues); !done)
      return std::unexpected(EditError::from_io(done.error()));
    publish_snapshot(session, state);
    record_pending_change(session, ReplaceEdit{std::string(bytes), start, end}, continues);
  }
  // The lock has to be released by now, because edit_state takes it again. An edit from another
  // thread may slip in between, so version and length can already include it.
  return edit_state(session, ByteRange{s, s + bytes.size()});
}

std::expected<EditStateRecord, EditError> undo_redo(LargeSession& session, Step step) {
  std::optional<ByteRange> range;
  {
    std::unique_lock lock(session.edit_mutex);
    if (session.successor) {
      auto next = session.successor;
      lock.unlock();
      return undo_redo(*next, step);
    }
    {
      std::lock_guard pending(session.pending_mutex);
      // The pending list records replacements and copies, and an undo is neither. It is therefore
      // refused while a save is collecting changes.
      if (session.pending_changes) return std::unexpected(EditError::saving());
    }
    if (session.editing) {
      EditState& state = *session.editing;
      const Tree old = state.document.root;
      auto moved = step == Step::Undo ? undo(state) : redo(state);
      if (!moved) return std::unexpected(EditError::from_io(moved.error()));
      // False means there was nothing to undo or redo: no new version is published and the
      // returned range stays absent.
      if (*moved) {
        publish_snapshot(session, state);
        range = changed_range(old, state.document.root);
      }
    }
  }
  return edit_state(session, range);
}

// Applies the edits in the order given, so each one's offsets refer to the document as the
// previous ones left it. The returned range is that of the last edit. Edits that change nothing
// are dropped first, and if none remain no journal is started.
std::expected<EditStateRecord, EditError> apply_edits(LargeSession& session,
                                                      std::vector<EditOp> edits, bool continues) {
  const uint64_t least = least_editable(session);
  std::vector<EditOp> kept;
  for (EditOp& edit : edits) {
    if (auto* r = std::get_if<ReplaceEdit>(&edit)) {
      r->start = std::max(r->start, least);
      r->end = std::max(r->end, r->start);
      if (r->start < r->end || !r->text.empty()) kept.push_back(std::move(edit));
    } else {
      auto& c = std::get<CopyEdit>(edit);
      c.start = std::max(c.start, least);
      c.to = std::max(c.to, least);
      if (c.start < c.end) kept.push_back(edit);
    }
  }
  if (kept.empty()) return edit_state(session, std::nullopt);
  std::optional<ByteRange> range;
  {
    std::unique_lock lock(session.edit_mutex);
    if (session.successor) {
      auto next = session.successor;
      lock.unlock();
      return apply_edits(*next, std::move(kept), continues);
    }
    if (!session.editing) {
      auto made = start_journal(session);
      if (!made) return std::unexpected(made.error());
      session.editing = std::move(*made);
    }
    EditState& state = *session.editing;
    bool first = true;
    for (const EditOp& edit : kept) {
      // The first edit follows the caller's wish; the later ones always continue the one before,
      // which ties the batch together.
      const bool joins = first ? continues : true;
      first = false;
      const uint64_t n = state.document.length();
      Io<void> done;
      if (auto* r = std::get_if<ReplaceEdit>(&edit)) {
        const uint64_t p = std::min(r->start, n);
        range = ByteRange{p, p + r->text.size()};
        done = replace_range(state, r->start, r->end, r->text, joins);
      } else {
        const auto& c = std::get<CopyEdit>(edit);
        const uint64_t p = std::min(c.to, n);
        range = ByteRange{p, p + (c.end - c.start)};
        done = copy_range(state, c.start, c.end, c.to, joins);
      }
      if (!done) return std::unexpected(EditError::from_io(done.error()));
      record_pending_change(session, edit, joins);
    }
    // Published once after the loop, so readers never see a batch half applied.
    publish_snapshot(session, state);
  }
  return edit_state(session, range);
}

Io<void> close_storage(LargeSession& session) {
  // Taking edit_mutex keeps edits and journal flushes away while the files are removed.
  std::lock_guard lock(session.edit_mutex);
  if (!session.editing) return {};
  return remove_session_files(*session.editing);
}

Lookup<Position> position_of_offset(LargeSession& session, uint64_t offset, uint64_t tab) {
  // Both lookups and the column use this one snapshot, so an edit made meanwhile cannot mix two
  // versions. A tab width of 0 is treated as 1.
  Snapshot snapshot = read_snapshot(session);
  auto line = snapshot.line_of_offset(offset);
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::nullopt;
  auto start = snapshot.line_start(**line);
  if (!start) return std::unexpected(start.error());
  if (!*start) return std::nullopt;
  auto col = column_of(session, snapshot, **line, **start, offset, std::max<uint64_t>(tab, 1));
  if (!col) return std::unexpected(col.error());
  return Position{**line, *col};
}

Io<std::optional<std::vector<Segment>>> document_segments(const LargeSession& session) {
  Snapshot snapshot = read_snapshot(session);
  const Document* doc = snapshot.document();
  if (!doc) return std::nullopt;
  std::vector<Segment> segments;
  for (const Piece& piece : pieces(doc->root)) {
    if (piece.source == PieceSource::Original) {
      // Neighbouring pieces that continue each other in the original become one segment: 0 to 10
      // followed by 10 to 15 becomes 0 to 15.
      if (!segments.empty() && segments.back().original &&
          segments.back().offset + segments.back().length == piece.offset)
        segments.back().length += piece.length;
      else
        segments.push_back({true, piece.offset, piece.length, {}});
      continue;
    }
    std::string bytes(piece.length, '\0');
    auto got = doc->added->read(piece.offset, bytes.data(), bytes.size());
    if (!got) return std::unexpected(got.error());
    // A short read is an error here, since the rest of the buffer would otherwise pass as zero
    // bytes of text.
    if (*got < bytes.size()) return io_fail("typed bytes missing");
    if (!segments.empty() && !segments.back().original)
      segments.back().bytes += bytes;
    else
      segments.push_back({false, 0, 0, std::move(bytes)});
  }
  return segments;
}

// Takes no index lock, so a long search over the original does not hold back indexing.
std::shared_ptr<const ByteSource> search_source(const LargeSession& session) {
  std::shared_lock lock(session.snapshot_lock);
  if (session.snapshot_slot)
    return std::make_shared<DocumentSource>(session.snapshot_slot->document);
  return session.source;
}

uint64_t document_revision(const LargeSession& session) {
  std::shared_lock lock(session.snapshot_lock);
  return session.snapshot_slot ? session.snapshot_slot->version : 0;
}

void clear_search(LargeSession& session) {
  // The record is moved out under the lock but destroyed after it, so releasing the job never
  // happens with search_mutex held.
  std::optional<LargeSession::SearchRecord> record;
  {
    std::lock_guard lock(session.search_mutex);
    record = std::exchange(session.current_search, std::nullopt);
  }
  if (record && record->job) record->job->stop = true;
}

// For "ab\ncd\nef" and the range 1 to 5, the pairs are 1 to 2 and 3 to 5: the first line is cut at
// start, and the loop ends once the next line would begin at or after end. A range with more lines
// yields its first 10000.
Lookup<std::vector<ByteRange>> split_range_lines(const LargeSession& session, uint64_t start,
                                                 uint64_t end) {
  Snapshot snapshot = read_snapshot(session);
  if (session.encoding() == Encoding::Utf8) start = std::max(start, session.bom_len);
  auto line = snapshot.line_of_offset(start);
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::nullopt;
  auto s = snapshot.line_start(**line);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::nullopt;
  std::vector<ByteRange> out;
  uint64_t number = **line;
  uint64_t at = **s;
  while (out.size() < 10000) {
    // The index knows where long lines end, so no line is read whole to find its end.
    auto extent = line_extent(snapshot, number, at);
    if (!extent) return std::unexpected(extent.error());
    const uint64_t a = std::max(at, start);
    // The outer max covers a start that lies past the line's content, inside its line break: the
    // pair is then empty instead of reversed.
    out.push_back({a, std::max(std::min(extent->content_end, end), a)});
    if (!extent->has_break || extent->end + 1 >= end) break;
    at = extent->end + 1;
    number += 1;
  }
  return out;
}

}  // namespace uvo::large
