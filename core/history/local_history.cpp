#include "core/history/local_history.hpp"

#include <openssl/sha.h>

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

Result<bool> auto_history_save(const Folder& history, std::string_view path, std::string_view text,
                               const std::optional<std::string>& kind,
                               std::optional<uint32_t> days) {
  auto folder = history_folder(history, path);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));

  std::string hash = sha_prefix(text, 6);
  auto entries = list_history_entries(*folder);
  if (!entries.empty() && hash_of(entries.front().id) == hash) return false;

  std::string stored_kind = kind && *kind == "auto" ? "auto" : "save";
  if (auto w = write_version_file(*folder / "path.txt", path); !w) return std::unexpected(w.error());
  std::string id = std::to_string(now_ms()) + "-" + hash + "-" + stored_kind;
  if (auto w = write_version_file(*folder / (id + ".txt"), text); !w) return std::unexpected(w.error());

  uint64_t window = days ? std::max<uint64_t>(*days, 1) * kDayMs : kDefaultRetentionMs;
  uint64_t now = now_ms();
  uint64_t cutoff = window > now ? 0 : now - window;
  auto after = list_history_entries(*folder);
  for (size_t i = 0; i < after.size(); ++i) {
    if (i >= kMaxVersions || after[i].time < cutoff) fs::remove(*folder / (after[i].id + ".txt"), ec);
  }
  return true;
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
