/*
 * Reads the session logs in two independent ways. codex_limits() finds a thread's log by walking
 * the dated folders from the latest back, then scans that file from its end for the last usable
 * limits object. CodexFollower is driven by changed(): the first look at a path decides from the
 * log's first line whether to follow it, and later calls go on from the stored offset and send the
 * complete lines. Files listed by existing_files() before following starts are given to the
 * follower as the ones to leave alone.
 */
#include "core/agent_cli/codex_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/ai/text.hpp"
#include "core/json/parse.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<fs::path> codex_sessions_folder(const EnvLookup& env) {
  auto home = env("HOME");
  if (!home) return std::nullopt;
  auto codex = env("CODEX_HOME");
  fs::path root = codex ? fs::path(*codex) : fs::path(*home) / ".codex";
  return root / "sessions";
}

namespace {

// Compares names as text, which for zero-padded years, months and days is also the order of dates.
// A path that cannot be opened as a folder gives an empty list, so stray files among the folders
// do no harm.
std::vector<fs::path> list_latest_first(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() > b.filename().string(); });
  return out;
}

std::optional<fs::path> find_codex_log(const fs::path& sessions, const std::string& thread) {
  int days = 0;
  for (const auto& year : list_latest_first(sessions))
    for (const auto& month : list_latest_first(year))
      for (const auto& day : list_latest_first(month)) {
        // Counts days across all months and years, which bounds the search for a thread that has
        // no log.
        if (++days > 31) return std::nullopt;
        for (const auto& file : list_latest_first(day)) {
          std::string name = file.filename().string();
          if (is_valid_utf8(name) && name.find(thread) != std::string::npos && name.ends_with(".jsonl")) return file;
        }
      }
  return std::nullopt;
}

}  // namespace

Json codex_limits(const std::string& thread, const EnvLookup& env) {
  // The id is searched for as a part of file names, and an empty one would match every log.
  if (thread.empty() || !std::all_of(thread.begin(), thread.end(), [](char c) {
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return nullptr;
  auto sessions = codex_sessions_folder(env);
  if (!sessions) return nullptr;
  auto log = find_codex_log(*sessions, thread);
  if (!log) return nullptr;
  auto bytes = read_regular_file(*log, 512u << 20);
  if (!bytes || !is_valid_utf8(*bytes)) return nullptr;
  std::string_view text = *bytes;
  // `end` is the position just past the current line. For "a\nb\n" it goes 4, 3, 1 and gives the
  // lines "", "b" and "a".
  size_t end = text.size();
  while (true) {
    // At end 0 the subtraction would wrap round and rfind() would search the whole text again.
    // This happens with an empty text or one that starts with a line feed.
    size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = text.substr(from, end - from);
    if (line.ends_with("\r")) line.remove_suffix(1);
    // The plain text search spares parsing the lines that cannot hold limits.
    if (line.size() <= kToolLineLimit && line.find("\"rate_limits\"") != std::string_view::npos)
      if (auto parsed = parse_json(line); parsed) {
        const Json* found = nullptr;
        for (const char* pointer : {"/payload/rate_limits", "/payload/info/rate_limits"}) {
          try {
            auto p = Json::json_pointer(pointer);
            if (parsed->contains(p)) {
              found = &parsed->at(p);
              break;
            }
          } catch (const nlohmann::json::exception&) {
          }
        }
        // Tried when neither place under payload exists. An entry there that is null still counts
        // as found; the line is then given up and the search moves to the one above.
        if (!found && parsed->is_object())
          if (auto it = parsed->find("rate_limits"); it != parsed->end()) found = &*it;
        if (found && found->is_object()) return *found;
      }
    if (from == 0) break;
    end = from - 1;
  }
  return nullptr;
}

// lstat() does not follow links, so a symbolic link is left out. The pairs are compared with what
// fstat() gives for an opened log in changed().
std::set<std::pair<uint64_t, uint64_t>> existing_files(const fs::path& folder) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.emplace(st.st_dev, st.st_ino);
  }
  return out;
}

// The limit is raised to at least 1: with 0 every read would come back empty without counting as
// short, and the loop in changed() would not end.
CodexFollower::CodexFollower(std::function<void(Json)> send, std::set<std::pair<uint64_t, uint64_t>> existing,
                             size_t read_limit)
    : send_(std::move(send)), existing_(std::move(existing)), read_limit_(std::max<size_t>(read_limit, 1)) {}

namespace {

// Reads on until `limit` bytes or the end of the file, so a result shorter than `limit` without
// `failed` means the end was reached. Both loops in changed() rely on this. pread() takes its own
// offset and leaves the descriptor's position alone.
std::string read_from(int fd, uint64_t offset, size_t limit, bool& failed) {
  std::string out;
  char buf[65536];
  failed = false;
  while (out.size() < limit) {
    ssize_t n = ::pread(fd, buf, std::min(sizeof buf, limit - out.size()), off_t(offset + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

void CodexFollower::changed(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (!is_valid_utf8(name) || name.size() < 8 || !name.starts_with("rollout-") || !name.ends_with(".jsonl")) return;
  // Held while send_ runs, which keeps the records of a log in order. The callback must not call
  // changed() on the same follower, as the mutex is not recursive.
  std::lock_guard lock(mutex_);
  LogFile& file = files_[path];
  std::vector<std::string> lines;
  auto opened = open_regular_read(path);
  if (!opened) return;
  int fd = *opened;
  if (file.state == State::Undecided) {
    struct stat st {};
    // A log whose identity cannot be read is treated as old and not followed.
    bool old = ::fstat(fd, &st) != 0 || existing_.contains({st.st_dev, st.st_ino});
    bool failed = false;
    std::string head;
    // The first line: up to its line feed, or what there is.
    for (uint64_t at = 0;;) {
      std::string piece = read_from(fd, at, 65536, failed);
      size_t nl = piece.find('\n');
      if (nl != std::string::npos) {
        head += piece.substr(0, nl + 1);
        break;
      }
      head += piece;
      if (piece.size() < 65536 || head.size() > read_limit_) break;
      at += piece.size();
    }
    // A first line past the limit is not parsed: the log is not followed.
    if (head.size() - head.ends_with('\n') > read_limit_) {
      file.state = State::Ignored;
      ::close(fd);
      return;
    }
    if (!is_valid_utf8(head)) head.clear();
    // The state stays Undecided here, so a log that is still empty is looked at again on its next
    // change.
    if (head.empty()) {
      ::close(fd);
      return;
    }
    auto parsed = parse_json(trim_unicode_space(head));
    Json first = parsed ? std::move(*parsed) : Json(nullptr);
    auto member = [&](const char* pointer) -> std::optional<std::string> {
      try {
        auto p = Json::json_pointer(pointer);
        if (first.contains(p) && first.at(p).is_string()) return first.at(p).get<std::string>();
      } catch (const nlohmann::json::exception&) {
      }
      return std::nullopt;
    };
    file.thread = member("/payload/id").value_or("");
    file.state = member("/payload/originator") == std::optional<std::string>("uvo-code") && !old ? State::Followed
                                                                                                  : State::Ignored;
    // Following starts at the first byte, so the first line is sent like the others.
    file.offset = 0;
  }
  auto send = [&](std::vector<std::string>& batch) {
    for (auto& line : batch) {
      Json record = Json::object();
      record["thread"] = file.thread;
      record["line"] = std::move(line);
      send_(std::move(record));
    }
    batch.clear();
  };
  // New complete lines, at most `read_limit_` bytes a read, so a log that grew by gigabytes
  // never comes into memory whole.
  while (file.state == State::Followed) {
    bool failed = false;
    std::string data = read_from(fd, file.offset, read_limit_, failed);
    if (failed) break;
    // Nothing after the last line feed is consumed, so neither a half-written line nor a split
    // UTF-8 character is sent.
    size_t last = data.rfind('\n');
    if (last == std::string::npos) {
      if (data.size() < read_limit_) break;  // a line still being written waits for its line feed
      // A line longer than a whole read is of no use to the panel: passed over up to its end.
      file.offset += data.size();
      file.skipping = true;
      continue;
    }
    size_t from = 0;
    if (file.skipping) {
      // A line feed is known to be in `data` at this point, so find() succeeds and `from` is the
      // start of the next line.
      from = data.find('\n') + 1;
      file.skipping = false;
    }
    // With the offset at 10 and "ab\ncd" read, the offset becomes 13 and "cd" is read again next
    // time.
    file.offset += last + 1;
    // When the read holds just the end of a skipped line, `from` is one past `last` and there is
    // nothing to send.
    std::string text = from < last ? utf8_lossy(std::string_view(data).substr(from, last - from)) : std::string();
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view piece = std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start);
      piece = trim_unicode_space(piece);
      if (!piece.empty()) lines.emplace_back(piece);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    send(lines);
    // A short read was the end of the file; after a full one there may be more.
    if (data.size() < read_limit_) break;
  }
  ::close(fd);
}

}  // namespace uvo
