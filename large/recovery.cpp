/*
 * Finds session folders left behind, drops those with nothing to recover, and rebuilds a live
 * session from one of them. Listing and cleaning read just the journal header, so they stay cheap
 * however long a journal is. Recovery opens and indexes the original first, then checks its stamp
 * against the header, replays the journal over it and hands the cut journal to the new session.
 * Folder paths reach deletion through discard_session_folder, which checks them against the root
 * again.
 */
#include "large/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "large/local_source.hpp"
#include "large/open_document.hpp"

namespace uvo::large {

namespace fs = std::filesystem;

namespace {

// Upper bound on how much of added.bin is loaded into memory at recovery: 32 MiB, taken from the
// end of the file.
constexpr uint64_t kRecoveredCacheBytes = 33554432;
constexpr auto kStartingJournalAge = std::chrono::seconds(60);

uint32_t le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The header of one journal file, read alone (16 bytes, then its payload). The error says
// whether the file was read and refused (true: empty, too short, damaged) or could not be read.
std::expected<JournalHeader, bool> read_header_only(const fs::path& journal) {
  // The two outcomes steer remove_unusable_folders: a refused journal may lead to deletion, an
  // unreadable one leaves its folder alone.
  const auto unreadable = std::unexpected(false);
  const auto refused = std::unexpected(true);
  struct stat info {};
  if (::stat(journal.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return unreadable;
  auto file = open_read_only(journal);
  if (!file) return unreadable;
  char head[16];
  auto got = read_full_at(*file, 0, head, sizeof head);
  if (!got) return unreadable;
  if (*got < sizeof head) return refused;
  const uint32_t length = le32(head + 8);
  // The length comes from the file itself, so it is bounded before it sizes a buffer.
  if (length > kMaxHeaderPayload) return refused;
  std::string bytes(16 + size_t{length}, '\0');
  got = read_full_at(*file, 0, bytes.data(), bytes.size());
  if (!got) return unreadable;
  // A file that ends inside its payload is parsed at its real length, so the parser sees the cut
  // instead of padding zeros.
  bytes.resize(*got);
  auto header = parse_journal_header(bytes);
  if (!header) return refused;
  return std::move(header->first);
}

RecoverError io_error(std::string text) {
  return {RecoverError::Kind::Io, std::move(text)};
}

// Matches the exact error texts of read_journal. Rewording one there without changing it here
// would turn Kind::Invalid into Kind::Io.
bool header_refusal(const std::string& text) {
  return text == "too short" || text == "not a Uvo Rudi journal" || text == "damaged header";
}

// All three parts must agree, and a time known on one side but not on the other counts as a
// difference. With the 100 ns ticks, 1234567 and 1234599 ns both give 12345 and match, while
// 1234600 gives 12346 and does not.
bool same_stamp(const JournalHeader& header, const SourceFingerprint& now) {
  if (header.size != now.size) return false;
  // Times compare at the resolution the stamp is kept in: 100 ns.
  auto ticks = [](const std::optional<u128>& ns) -> std::optional<u128> {
    if (!ns) return std::nullopt;
    return *ns / 100;
  };
  if (ticks(header.modified_ns) != ticks(now.modified_ns)) return false;
  return header.identity == now.identity;
}

}  // namespace

// Purely lexical, so symbolic links are not resolved. A trailing slash leaves an empty last
// component after normalizing, which is dropped along with "." so both spellings give the same
// list.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p.lexically_normal())
      if (!part.empty() && part != ".") out.push_back(part.string());
    return out;
  };
  return parts(a) == parts(b);
}

std::vector<RecoverableSession> list_recoverable(const fs::path& root) {
  std::vector<RecoverableSession> found;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    auto header = read_header_only(it->path() / "journal.uvo");
    if (header) found.push_back({it->path(), std::move(*header)});
  }
  return found;
}

void remove_unusable_folders(const fs::path& root, const std::vector<fs::path>& in_use) {
  const auto now = fs::file_time_type::clock::now();
  // Folders are collected first and deleted after the walk, so the directory does not change under
  // its own iterator.
  std::vector<fs::path> unusable;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind;
    // is_directory follows links, so a link to a folder needs the second test to be skipped.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    const fs::path journal = it->path() / "journal.uvo";
    auto header = read_header_only(journal);
    if (header) {
      // Only a file that is certainly gone: an unreadable one may come back.
      struct stat info {};
      if (::stat(header->path.c_str(), &info) == 0 || errno != ENOENT) continue;
    } else {
      // This also covers a folder without a journal, because stat fails there.
      if (!header.error()) continue;
      // A session writes its header just after making the file: a young one may be mid-start.
      std::error_code stamp;
      const auto written = fs::last_write_time(journal, stamp);
      // A journal written 59 seconds before now is kept, one of 60 seconds may go. A time later
      // than now gives a negative age and is kept as well.
      if (stamp || now - written < kStartingJournalAge) continue;
    }
    if (!folder_in_use(it->path(), in_use)) unusable.push_back(it->path());
  }
  for (const fs::path& folder : unusable) (void)discard_session_folder(root, folder);
}

bool folder_in_use(const fs::path& folder, const std::vector<fs::path>& in_use) {
  std::error_code error;
  // weakly_canonical accepts a path whose last parts do not exist. If it fails, the comparison by
  // spelling above all still applies.
  const fs::path real = fs::weakly_canonical(folder, error);
  for (const fs::path& open : in_use) {
    if (same_path(folder, open)) return true;
    std::error_code other;
    if (!error && fs::weakly_canonical(open, other) == real && !other) return true;
  }
  return false;
}

std::optional<fs::path> find_recoverable_folder(const fs::path& root, const std::string& file,
                                                const std::vector<fs::path>& in_use) {
  // Paths are case-sensitive here: /p/a.txt and /p/A.txt are two files.
  auto same_file = [&](const std::string& named) { return named == file; };
  std::optional<fs::path> chosen;
  std::optional<fs::file_time_type> chosen_time;
  for (RecoverableSession& entry : list_recoverable(root)) {
    if (!same_file(entry.header.path)) continue;
    bool open = false;
    for (const fs::path& folder : in_use) open = open || same_path(entry.folder, folder);
    if (open) continue;
    std::error_code error;
    const auto time = fs::last_write_time(entry.folder, error);
    // A folder without a readable time is a fallback: it is taken only while no folder with a time
    // has been found, and the next one with a time replaces it.
    if (error) {
      if (!chosen_time) chosen = std::move(entry.folder);
      continue;
    }
    // On equal times the folder listed later wins.
    if (!chosen_time || time >= *chosen_time) {
      chosen = std::move(entry.folder);
      chosen_time = time;
    }
  }
  return chosen;
}

std::expected<std::shared_ptr<LargeSession>, RecoverError> read_recovery_journal(
    const fs::path& original, const fs::path& folder, std::optional<fs::path> root, bool force) {
  auto opened = open_document(original, std::move(root));
  if (!opened) return std::unexpected(io_error(opened.error().text()));
  std::shared_ptr<LargeSession> session = *opened;
  // Waits for the index to complete, since the replay works on line positions of the whole
  // original. The error is tested first, so a failed scan ends the wait.
  for (;;) {
    const StatusRecord status = document_status(*session);
    if (status.error) return std::unexpected(io_error(*status.error));
    if (status.complete) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto contents = read_journal(folder / "journal.uvo");
  if (!contents) {
    const bool refused = header_refusal(contents.error());
    return std::unexpected(RecoverError{
        refused ? RecoverError::Kind::Invalid : RecoverError::Kind::Io, contents.error()});
  }
  auto now = session->source->fingerprint();
  if (!now) return std::unexpected(io_error(now.error().text()));
  // Checked before added.bin is opened or the journal cut, so a refusal leaves the folder as it
  // was. Force skips this comparison and nothing else.
  if (!force && !same_stamp(contents->header, *now))
    return std::unexpected(RecoverError{RecoverError::Kind::OriginalChanged, {}});

  auto added_file = open_read_write(folder / "added.bin");
  if (!added_file) return std::unexpected(io_error(added_file.error().text()));
  struct stat info {};
  if (::fstat(added_file->fd(), &info) != 0)
    return std::unexpected(io_error(IoError::last().text()));
  const uint64_t added_length = static_cast<uint64_t>(info.st_size);
  // For a file of 41943040 bytes the tail is the last 33554432, read from offset 8388608. A
  // shorter file is loaded whole.
  std::string tail(static_cast<size_t>(std::min(added_length, kRecoveredCacheBytes)), '\0');
  auto got = read_full_at(*added_file, added_length - tail.size(), tail.data(), tail.size());
  if (!got) return std::unexpected(io_error(got.error().text()));
  if (*got < tail.size()) return std::unexpected(io_error("added.bin is shorter than its length"));
  auto store = std::make_shared<AddedStore>(std::move(*added_file), added_length, std::move(tail));

  auto lines = std::make_shared<LocalLineSource>(session->index, session->source);
  auto made = new_edit_state(session->source, lines, store);
  if (!made) return std::unexpected(io_error(made.error().text()));
  EditState state = std::move(*made);

  // Replay record by record; the first whose added bytes are missing or damaged ends it.
  uint64_t applied_end = contents->header_len;
  for (const JournalRecord& record : contents->records) {
    // The record's length is found by encoding it again, so encoding must give back exactly the
    // size that was read; applied_end would otherwise drift from the real record borders.
    const uint64_t record_end = applied_end + encode_journal_record(record).size();
    if (auto* edit = std::get_if<EditRecord>(&record); edit && edit->added_length > 0) {
      // An offset of 4 and a length of 6 need 10 bytes; with 9 in the file the replay stops before
      // this record. The saturating sum keeps huge values from wrapping to a small end.
      if (saturating_add(edit->added_offset, edit->added_length) > added_length) break;
      auto crc = added_crc32(state, edit->added_offset, edit->added_length);
      if (!crc) return std::unexpected(io_error(crc.error().text()));
      if (*crc != edit->added_crc) break;
    }
    // Each undo step keeps the journal range of the records it came from.
    state.pending_record = ByteRange{applied_end, record_end};
    if (auto done = replay_journal(state, {record}); !done)
      return std::unexpected(io_error(done.error().text()));
    state.pending_record.reset();
    applied_end = record_end;
  }

  // Everything after the last applied record is cut here, so new records follow directly on sound
  // ones.
  auto journal = reopen_journal(folder, applied_end);
  if (!journal) return std::unexpected(io_error(journal.error().text()));
  state.journal = std::move(*journal);
  state.header_len = contents->header_len;
  store->set_cache_limit(session->memory_share.load());
  {
    // The state is installed and its snapshot published under one lock, and the journal thread
    // starts only afterwards, when there is a journal to write.
    std::lock_guard lock(session->edit_mutex);
    session->editing = std::move(state);
    publish_snapshot(*session, *session->editing);
  }
  spawn_journal_thread(*session);
  return session;
}

std::expected<void, RecoverError> discard_session_folder(const fs::path& root,
                                                         const fs::path& folder) {
  const RecoverError refused{RecoverError::Kind::Invalid, "not a session folder"};
  struct stat info {};
  // lstat looks at the entry itself, so a link is seen as a link and refused. A folder that is
  // already gone counts as success.
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error(IoError::last().text()));
  }
  if (!S_ISDIR(info.st_mode)) return std::unexpected(refused);
  std::error_code a, b;
  const fs::path own_root = fs::canonical(root, a);
  const fs::path real = fs::canonical(folder, b);
  // Comparing resolved paths also catches "..": root/plain/../.. resolves to the parent of root,
  // whose own parent is not root.
  if (a || b || real.parent_path() != own_root) return std::unexpected(refused);
  // Unlinking through the opened folder: a swap of the path for a link cannot redirect it.
  const int dir = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(io_error(IoError::last().text()));
  // The journal goes first, so a failure on added.bin leaves a folder that list_recoverable no
  // longer offers.
  for (const char* name : {"journal.uvo", "added.bin"}) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
      // Taken before close, which may overwrite errno.
      IoError error = IoError::last();
      ::close(dir);
      return std::unexpected(io_error(error.text()));
    }
  }
  ::close(dir);
  (void)::rmdir(real.c_str());
  // The result of rmdir is ignored: a folder that still holds other files stays, and the call
  // succeeds.
  return {};
}

}  // namespace uvo::large
