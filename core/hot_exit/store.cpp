#include "core/hot_exit/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>

#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "platform/atomic_write.hpp"
#include "platform/decimal.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo::hot_exit {
namespace {

constexpr size_t kMaxIdBytes = 64;
constexpr size_t kMaxWindowKeyBytes = 80;
// A buffer folder touched this recently may belong to a hot-exit pass of another window that
// has not written its session yet; it is never removed as unnamed.
constexpr auto kRecentBuffer = std::chrono::seconds(30);

CommandError no_session_folder() { return command_error("io", "no session folder"); }

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whole file as UTF-8 text; invalid UTF-8 is a read failure.
std::expected<std::string, IoError> read_utf8(const fs::path& path, uint64_t max_bytes = UINT64_MAX) {
  auto bytes = read_regular_file(path, max_bytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(IoError::with_text("stream did not contain valid UTF-8"));
  return bytes;
}

bool is_not_found(const IoError& e) { return e.os_code() == ENOENT; }

// One JSON value with optional white space around it and nothing else.
std::optional<Json> parse_whole(const std::string& text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

fs::file_time_type newest_change(const fs::path& folder) {
  std::error_code ec;
  auto newest = fs::last_write_time(folder, ec);
  if (ec) newest = fs::file_time_type::min();
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    auto t = it->last_write_time(ec2);
    if (!ec2 && t > newest) newest = t;
  }
  return newest;
}

// The keys of the windows that the window list names: their sessions are rewritten while they
// live. None when the list cannot be read.
std::set<std::string> listed_windows(const fs::path& folder) {
  std::set<std::string> keys;
  auto text = read_utf8(folder / "windows.json");
  if (!text) return keys;
  auto list = parse_whole(*text);
  if (!list || !list->is_array()) return keys;
  for (const auto& element : *list)
    if (element.is_object() && element.contains("key") && element["key"].is_string())
      keys.insert(element["key"].get<std::string>());
  return keys;
}

}  // namespace

fs::path hot_exit_temp_path(const fs::path& path) {
  std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  std::string temp = (dot == std::string::npos || dot == 0) ? name + ".tmp" : name.substr(0, dot) + ".tmp";
  return path.parent_path() / temp;
}

std::expected<void, IoError> write_hot_exit_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomically(path, bytes, hot_exit_temp_path(path));
}

std::string sorted_compact(const nlohmann::json& value) { return dump_json(value); }

Result<Json> read_windows(const Folder& folder) {
  if (!folder) return std::unexpected(no_session_folder());
  auto text = read_utf8(*folder / "windows.json");
  if (!text) return Json::array();
  auto value = parse_whole(*text);
  if (!value || !value->is_array()) return Json::array();
  return *value;
}

Result<void> write_windows(const Folder& folder, const nlohmann::json& list) {
  if (!folder) return std::unexpected(no_session_folder());
  if (auto w = write_hot_exit_file(*folder / "windows.json", sorted_compact(list)); !w) return fail(w.error());
  return {};
}

Result<fs::path> session_file_path(const Folder& folder, const std::optional<std::string>& window) {
  if (!folder) return std::unexpected(no_session_folder());
  if (!window || window->empty() || *window == "main") return *folder / "session.json";
  bool ok = window->size() <= kMaxWindowKeyBytes;
  for (char c : *window) ok = ok && id_char(c);
  if (!ok) return fail("io", "bad window key " + *window);
  return *folder / "sessions" / (*window + ".json");
}

Result<Json> read_session(const Folder& folder, const std::optional<std::string>& window) {
  auto path = session_file_path(folder, window);
  if (!path) return std::unexpected(path.error());
  std::error_code size_error;
  bool too_large = fs::file_size(*path, size_error) > kMaxSessionBytes && !size_error;
  std::optional<Json> value;
  if (!too_large) {
    auto text = read_utf8(*path, kMaxSessionBytes);
    if (!text) {
      if (is_not_found(text.error())) return Json(nullptr);
      return fail(text.error());
    }
    value = parse_whole(*text);
  }
  if (value && value->is_object()) return std::move(*value);
  // Unusable: set it aside so the next write starts fresh and the old bytes stay inspectable.
  fs::path aside = *path;
  aside.replace_extension("damaged.json");
  std::error_code ignored;
  fs::rename(*path, aside, ignored);
  return Json(nullptr);
}

Result<void> write_session(const Folder& folder, const std::optional<std::string>& window,
                           const nlohmann::json& session, std::mutex& write_lock) {
  auto path = session_file_path(folder, window);
  if (!path) return std::unexpected(path.error());
  std::string text = sorted_compact(session);
  // Past what the reader takes it would be set aside at the next start: refused here instead.
  if (text.size() > kMaxSessionBytes)
    return fail("io", "session too large (" + std::to_string(text.size()) + " bytes; at most " +
                          std::to_string(kMaxSessionBytes >> 20) + " MiB)");
  std::lock_guard lock(write_lock);
  if (auto w = write_hot_exit_file(*path, text); !w) return fail(w.error());
  return {};
}

void collect_buffer_ids(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value) collect_buffer_ids(item, out);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if ((it.key() == "buffer" || it.key() == "history") && it->is_string()) {
        out.push_back(it->get<std::string>());
      } else {
        collect_buffer_ids(*it, out);
      }
    }
  }
}

Result<uint64_t> keep_only_buffers(const Folder& folder, const std::vector<std::string>& ids,
                                   const std::optional<std::string>& window) {
  if (!folder) return std::unexpected(no_session_folder());
  std::error_code ec;
  fs::directory_iterator listing(*folder / "buffers", ec);
  if (ec) return uint64_t{0};

  // A window key that names no session file protects every buffer: we cannot tell which
  // session is the caller's, so nothing is removed.
  auto own = session_file_path(folder, window);
  if (!own) return uint64_t{0};

  std::vector<fs::path> candidates{*folder / "session.json"};
  for (auto it = fs::directory_iterator(*folder / "sessions", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    candidates.push_back(it->path());

  // Every session file keeps the buffers it names, whether or not its window is still listed.
  // Only the sessions of listed windows hold back younger buffers (see below): a window closed
  // for good never writes again, and counting its old file would keep every later orphan.
  const auto listed = listed_windows(*folder);
  std::vector<std::string> named;
  auto oldest_other_session = fs::file_time_type::max();
  for (const auto& candidate : candidates) {
    if (candidate == *own) continue;
    auto text = read_utf8(candidate);
    if (!text) continue;
    auto value = parse_whole(*text);
    if (!value) continue;
    collect_buffer_ids(*value, named);
    std::string name = candidate.filename().string();
    bool live = candidate.parent_path() == *folder  // session.json: the main window
                || (name.ends_with(".json") && listed.contains(name.substr(0, name.size() - 5)));
    if (!live) continue;
    std::error_code tec;
    auto t = fs::last_write_time(candidate, tec);
    if (!tec && t < oldest_other_session) oldest_other_session = t;
  }
  std::set<std::string> keep(ids.begin(), ids.end());
  keep.insert(named.begin(), named.end());

  auto recent = fs::file_time_type::clock::now() - kRecentBuffer;
  uint64_t removed = 0;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    std::string name = listing->path().filename().string();
    if (keep.contains(name)) continue;
    std::error_code dec;
    if (!listing->is_directory(dec) || dec) continue;
    // Another window may have written this buffer after its last session write and name it
    // in the next one: keep what changed since the oldest session we read, or just now.
    auto changed = newest_change(listing->path());
    if (changed >= recent || (oldest_other_session != fs::file_time_type::max() && changed > oldest_other_session))
      continue;
    std::error_code rec;
    fs::remove_all(listing->path(), rec);
    if (!rec) ++removed;
  }
  return removed;
}

Result<fs::path> buffer_folder(const Folder& folder, std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxIdBytes;
  for (char c : id) ok = ok && id_char(c);
  if (!ok) return fail("io", "bad buffer id " + std::string(id));
  if (!folder) return std::unexpected(no_session_folder());
  return *folder / "buffers" / std::string(id);
}

std::optional<uint64_t> latest_snapshot_number(const fs::path& buffer) {
  std::error_code ec;
  std::optional<uint64_t> best;
  for (auto it = fs::directory_iterator(buffer, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 13 || !name.starts_with("snapshot-") || !name.ends_with(".txt")) continue;
    auto n = parse_u64(std::string_view(name).substr(9, name.size() - 13));
    if (n && (!best || *n > *best)) best = n;
  }
  return best;
}

fs::path snapshot_path(const fs::path& buffer, uint64_t n) {
  return buffer / ("snapshot-" + std::to_string(n) + ".txt");
}

fs::path journal_path(const fs::path& buffer, uint64_t n) {
  return buffer / ("journal-" + std::to_string(n) + ".jsonl");
}

Result<void> write_snapshot(const Folder& folder, std::string_view id, std::string_view text) {
  auto buffer = buffer_folder(folder, id);
  if (!buffer) return std::unexpected(buffer.error());
  std::error_code ec;
  if (auto made = create_folders_durably(*buffer); !made) return fail(made.error());
  auto previous = latest_snapshot_number(*buffer);
  uint64_t next = previous ? *previous + 1 : 1;
  if (auto w = write_hot_exit_file(snapshot_path(*buffer, next), text); !w) return fail(w.error());
  if (previous) {
    fs::remove(snapshot_path(*buffer, *previous), ec);
    fs::remove(journal_path(*buffer, *previous), ec);
  }
  return {};
}

namespace {

// Cuts the file after its last line feed (to nothing when it has none).
std::expected<void, IoError> cut_torn_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  off_t end = st.st_size;
  char buf[4096];
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    const auto want = static_cast<size_t>(end - from);
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(fd, buf + got, want - got, from + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::unexpected(r < 0 ? IoError::last() : IoError::from_errno(EIO));
      got += static_cast<size_t>(r);
    }
    for (size_t i = want; i > 0; i--) {
      if (buf[i - 1] != '\n') continue;
      const off_t keep = from + static_cast<off_t>(i);
      if (keep != st.st_size && ::ftruncate(fd, keep) != 0) return std::unexpected(IoError::last());
      return {};
    }
    end = from;
  }
  if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace

Result<void> append_entries(const Folder& folder, std::string_view id,
                            const std::vector<std::string>& entries) {
  auto buffer = buffer_folder(folder, id);
  if (!buffer) return std::unexpected(buffer.error());
  auto n = latest_snapshot_number(*buffer);
  if (!n) return fail("buffer.noSnapshot", "the buffer has no snapshot");
  std::string joined;
  for (const auto& entry : entries) {
    if (entry.find('\n') != std::string::npos) return fail("io", "an entry must be one line");
    joined += entry;
    joined += '\n';
  }
  const fs::path journal = journal_path(*buffer, *n);
  struct stat before {};
  const bool created = ::lstat(journal.c_str(), &before) != 0;
  int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(IoError::last());
  // A write cut short (the program killed in it, a full disk) leaves a line without its end, which
  // reading skips; entries appended after it would join it and every one of them be lost, so the
  // torn line goes first.
  if (auto cut = cut_torn_line(fd); !cut) {
    ::close(fd);
    return fail(cut.error());
  }
  std::string_view rest = joined;
  while (!rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last();
      ::close(fd);
      return fail(e);
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  if (::fsync(fd) != 0) {
    IoError e = IoError::last();
    ::close(fd);
    return fail(e);
  }
  ::close(fd);
  // A new journal is only found after a crash once the buffer folder's entry for it is on disk.
  if (created) {
    if (auto synced = sync_folder(*buffer); !synced) return fail(synced.error());
  }
  return {};
}

Result<std::optional<BufferContent>> read_buffer(const Folder& folder, std::string_view id) {
  auto buffer = buffer_folder(folder, id);
  if (!buffer) return std::unexpected(buffer.error());
  auto n = latest_snapshot_number(*buffer);
  if (!n) return std::optional<BufferContent>();
  auto snapshot = read_utf8(snapshot_path(*buffer, *n));
  if (!snapshot) return fail(snapshot.error());
  BufferContent content{std::move(*snapshot), {}};
  auto journal = read_utf8(journal_path(*buffer, *n));
  if (!journal && !is_not_found(journal.error())) return fail(journal.error());
  if (journal) {
    // What follows the last line feed is an entry whose write did not finish.
    size_t end = journal->rfind('\n');
    std::string_view complete = end == std::string::npos ? std::string_view() : std::string_view(*journal).substr(0, end);
    while (!complete.empty()) {
      size_t lf = complete.find('\n');
      std::string_view piece = complete.substr(0, lf);
      if (!piece.empty()) content.journal.emplace_back(piece);
      if (lf == std::string_view::npos) break;
      complete.remove_prefix(lf + 1);
    }
  }
  return std::optional<BufferContent>(std::move(content));
}

Result<void> remove_buffer(const Folder& folder, std::string_view id) {
  auto buffer = buffer_folder(folder, id);
  if (!buffer) return std::unexpected(buffer.error());
  std::error_code ec;
  fs::remove_all(*buffer, ec);
  if (ec && ec.value() != ENOENT) return fail(IoError::from_errno(ec.value()));
  return {};
}

Result<void> write_undo_history(const Folder& folder, std::string_view id, std::string_view text) {
  auto buffer = buffer_folder(folder, id);
  if (!buffer) return std::unexpected(buffer.error());
  if (auto w = write_hot_exit_file(*buffer / "history.json", text); !w) return fail(w.error());
  return {};
}

Result<std::optional<std::string>> read_undo_history(const Folder& folder, std::string_view id) {
  auto buffer = buffer_folder(folder, id);
  if (!buffer) return std::unexpected(buffer.error());
  auto text = read_utf8(*buffer / "history.json");
  if (!text) {
    if (is_not_found(text.error()) || text.error().os_code() == ENOTDIR) return std::optional<std::string>();
    return fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace uvo::hot_exit
