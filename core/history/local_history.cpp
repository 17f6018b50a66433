#include "core/history/local_history.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/atomic_write.hpp"
#include "platform/decimal.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo::history {
namespace {

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

std::string sha_prefix(std::string_view data, size_t bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, bytes);
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The second "-"-separated part of a version id: its text hash.
std::string_view hash_of(std::string_view id) {
  size_t first = id.find('-');
  if (first == std::string_view::npos) return {};
  std::string_view rest = id.substr(first + 1);
  return rest.substr(0, rest.find('-'));
}

Result<void> write_version_file(const fs::path& target, std::string_view bytes) {
  // Written under a temporary name and renamed, so a crash never leaves a cut-off version that
  // looks complete (temporary names do not end in ".txt" and are never listed).
  fs::path temp = target;
  temp += ".partial";
  if (auto w = write_file_atomically(target, bytes, temp); !w) return fail(w.error());
  return {};
}

}  // namespace

std::string history_key(std::string_view path) { return sha_prefix(path, 10); }

Result<fs::path> history_folder(const Folder& history, std::string_view path) {
  if (!history) return fail("io", "no history folder");
  return *history / history_key(path);
}

std::optional<HistoryEntry> parse_history_entry(const std::string& raw_name, uint64_t size) {
  std::string name = utf8_lossy(raw_name);
  if (name.size() <= 4 || !name.ends_with(".txt")) return std::nullopt;
  std::string stem = name.substr(0, name.size() - 4);
  size_t first = stem.find('-');
  if (first == std::string::npos) return std::nullopt;
  auto time = parse_u64(std::string_view(stem).substr(0, first));
  if (!time) return std::nullopt;
  size_t second = stem.find('-', first + 1);
  std::string kind = second == std::string::npos ? "save" : stem.substr(second + 1);
  return HistoryEntry{stem, *time, size, kind};
}

std::vector<HistoryEntry> list_history_entries(const fs::path& folder) {
  std::vector<HistoryEntry> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    uint64_t size = it->file_size(sec);
    if (sec) continue;
    if (auto entry = parse_history_entry(it->path().filename().string(), size)) out.push_back(std::move(*entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
  return out;
}

namespace {

// Drops versions beyond the count, and those older than the days (or the default window).
void prune_versions(const fs::path& folder, std::optional<uint32_t> days) {
  uint64_t window = days ? std::max<uint64_t>(*days, 1) * kDayMs : kDefaultRetentionMs;
  uint64_t now = now_ms();
  uint64_t cutoff = window > now ? 0 : now - window;
  auto after = list_history_entries(folder);
  std::error_code ec;
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= kMaxVersions || after[i].time < cutoff) fs::remove(folder / (after[i].id + ".txt"), ec);
  }
}

// The bytes in a new file, not yet flushed to the disk.
Result<void> write_unsynced(const fs::path& path, std::string_view bytes) {
  auto opened = open_regular_write(path, O_CREAT | O_TRUNC);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      IoError e = IoError::last();
      ::close(fd);
      return fail(e);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(IoError::last());
  return {};
}

// Where the next version of the path goes and its id (time, text hash, kind), or none when the
// most recent version has the same text hash.
struct NextVersion {
  fs::path folder;
  std::string id;
};
Result<std::optional<NextVersion>> next_version(const Folder& history, std::string_view path,
                                                std::string_view text, std::string_view kind) {
  auto folder = history_folder(history, path);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  std::string hash = sha_prefix(text, 6);
  auto entries = list_history_entries(*folder);
  if (!entries.empty() && hash_of(entries.front().id) == hash) return std::nullopt;
  return NextVersion{std::move(*folder), std::to_string(now_ms()) + "-" + hash + "-" + std::string(kind)};
}

}  // namespace

Result<bool> auto_history_save(const Folder& history, std::string_view path, std::string_view text,
                               const std::optional<std::string>& kind,
                               std::optional<uint32_t> days) {
  auto next = next_version(history, path, text, kind && *kind == "auto" ? "auto" : "save");
  if (!next) return std::unexpected(next.error());
  if (!*next) return false;
  const fs::path& folder = (*next)->folder;
  if (auto w = write_version_file(folder / "path.txt", path); !w) return std::unexpected(w.error());
  if (auto w = write_version_file(folder / ((*next)->id + ".txt"), text); !w) return std::unexpected(w.error());
  prune_versions(folder, days);
  return true;
}

HistoryBatch::HistoryBatch(Folder history, std::optional<uint32_t> days)
    : history_(std::move(history)), days_(days) {}

HistoryBatch::~HistoryBatch() {
  // Versions never committed are not kept half-way.
  std::error_code ec;
  for (const auto& p : pending_) fs::remove(p.temp, ec);
}

Result<bool> HistoryBatch::add(std::string_view path, std::string_view text) {
  // A new folder is made without a flush of its own: the commit's flush covers it too.
  auto next = next_version(history_, path, text, "save");
  if (!next) return std::unexpected(next.error());
  if (!*next) return false;
  const fs::path& folder = (*next)->folder;
  const std::string& id = (*next)->id;
  const std::string tag = ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++);
  // The folder's path file is rewritten only when it does not already name this path.
  auto known = read_regular_file(folder / "path.txt", path.size() + 1);
  if (!known || *known != path) {
    fs::path temp = folder / ("path.txt" + tag);
    if (auto w = write_unsynced(temp, path); !w) return std::unexpected(w.error());
    pending_.push_back({folder, temp, folder / "path.txt"});
  }
  // Temporary names do not end in ".txt" and are never listed.
  fs::path temp = folder / (id + ".txt" + tag);
  if (auto w = write_unsynced(temp, text); !w) return std::unexpected(w.error());
  pending_.push_back({folder, std::move(temp), folder / (id + ".txt")});
  return true;
}

Result<void> HistoryBatch::commit() {
  if (pending_.empty()) return {};
  std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  int root = ::open(history_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(IoError::last());
  // One flush of the whole file system puts every version's bytes (and the new folders) on the
  // disk; only then do they take their names.
  auto flush = [&]() -> Result<void> {
    if (::syncfs(root) != 0) return fail(IoError::last());
    return {};
  };
  Result<void> out = flush();
  if (out) {
    for (const auto& p : pending)
      if (::rename(p.temp.c_str(), p.target.c_str()) != 0 && out) out = fail(IoError::last());
    // The names, too, are on the disk when the commit answers.
    if (out) out = flush();
  }
  ::close(root);
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const auto& p : pending) {
    fs::remove(p.temp, ec);  // one that could not take its name
    if (folders.empty() || folders.back() != p.folder) folders.push_back(p.folder);
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& f : folders) prune_versions(f, days_);
  return out;
}

Result<std::string> read_history_version(const Folder& history, std::string_view path,
                                         std::string_view id) {
  bool ok = !id.empty();
  for (char c : id)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return fail("io", "bad version id " + std::string(id));
  auto folder = history_folder(history, path);
  if (!folder) return std::unexpected(folder.error());
  auto bytes = read_regular_file(*folder / (std::string(id) + ".txt"));
  if (!bytes) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) return fail(IoError::with_text("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

}  // namespace uvo::history
