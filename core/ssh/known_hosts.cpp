/*
 * Finds, adds and removes a server's keys in known_hosts files: the app's own and, when HOME is
 * set, the user's. Lookups turn host and port into the text such files use, then compare it with
 * each line's host list, plain or hashed. Learning and forgetting share one lock and rewrite the
 * file whole through a temporary file. Forgetting relies on the line numbers the lookup returns,
 * so both must count lines in the same way.
 */
#include "core/ssh/known_hosts.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/ssh/host_key.hpp"
#include "core/text/base64.hpp"
#include "platform/atomic_write.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

// Larger files are not read: a known_hosts file of that size is not one.
constexpr uint64_t kMaxKnownHostsBytes = 64ull << 20;

// Held over the whole read, change and write, so two threads of this process cannot overwrite each
// other's change. Lookups do not take it.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

// Splits at every single space: "a  b" gives "a", "" and "b", and an empty line gives one empty
// field. Tabs do not separate. The views point into the caller's line.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}

// The entry must start with "|1|", as host_list_matches checks first. The salt is the HMAC-SHA1
// key and the host text the message, so the text must have the exact form known_host_text gives,
// port included. A stored hash that is not 20 bytes, the length of a SHA-1 digest, never matches.
bool hashed_matches(std::string_view entry, const std::string& host_text) {
  // "|1|" salt "|" hash
  std::string_view rest = entry.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = base64_decode(rest.substr(0, bar));
  auto hash = base64_decode(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), int(salt->size()),
            reinterpret_cast<const unsigned char*>(host_text.data()), host_text.size(), out, &len))
    return false;
  return len == 20 && std::string_view(reinterpret_cast<char*>(out), len) == *hash;
}

// Plain names are compared byte for byte, so case counts and patterns such as "*" are not
// expanded. With "a,b" and host b, the first pass compares "a", the second "b". After a trailing
// comma, start equals the size and the last entry is empty.
bool host_list_matches(std::string_view list, const std::string& host_text) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view one = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (one.starts_with("|1|") ? hashed_matches(one, host_text) : one == host_text) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The file's text, nothing when it does not exist (or is not a regular file), or the failure.
std::expected<std::optional<std::string>, IoError> read_if_present(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return std::unexpected(IoError::last());
  }
  // A directory or device at this path counts as no file.
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto text = read_regular_file(file, kMaxKnownHostsBytes);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

KnownHostsFiles known_hosts_files(std::filesystem::path app_path) {
  KnownHostsFiles files{std::move(app_path), std::nullopt};
  if (const char* home = std::getenv("HOME"); home && *home)
    files.user = std::filesystem::path(home) / ".ssh" / "known_hosts";
  return files;
}

// For example, host h gives "h" on port 22 and "[h]:2222" on port 2222.
std::string known_host_text(const std::string& host, uint16_t port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::expected<std::vector<KnownHostEntry>, std::string> find_host_entries(
    const std::string& host, uint16_t port, const std::filesystem::path& file) {
  auto read = read_if_present(file);
  if (!read) return std::unexpected(read.error().text());
  std::vector<KnownHostEntry> entries;
  if (!*read) return entries;
  const std::string& text = **read;
  const std::string host_text = known_host_text(host, port);
  size_t number = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // Counts from 1 and before any skip, so comments and blank lines have numbers too;
    // forget_host_key deletes by these numbers.
    ++number;
    // Only a line that may be about this host can make the file doubtful for it: a comment or
    // another host's line in a foreign encoding must not refuse every new server.
    if (line.starts_with('#')) continue;
    auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    if (fields[0].starts_with('@')) continue;  // markers are not interpreted
    if (!host_list_matches(fields[0], host_text)) continue;
    if (!is_valid_utf8(line)) return std::unexpected("line " + std::to_string(number) + " is not UTF-8");
    auto blob = base64_decode(fields[2]);
    // One undecodable key for this host fails the whole lookup, and entries already found in the
    // file are not returned.
    if (!blob || !key_blob_algorithm(*blob))
      return std::unexpected("line " + std::to_string(number) + ": the key cannot be decoded");
    entries.push_back({number, std::move(*blob)});
  }
  return entries;
}

// Keys of the app's file come first. A file whose lookup fails only sets doubtful; keys from the
// other file are still returned, so callers have to look at both members.
KnownHostKeys known_host_keys(const KnownHostsFiles& files, const std::string& host, uint16_t port) {
  KnownHostKeys out;
  auto add = [&](const std::filesystem::path& file) {
    auto found = find_host_entries(host, port, file);
    if (!found) {
      out.doubtful = true;
      return;
    }
    for (auto& e : *found) out.blobs.push_back(std::move(e.blob));
  };
  add(files.app);
  if (files.user) add(*files.user);
  return out;
}

std::expected<void, IoError> learn_host_key(const std::string& host, uint16_t port,
                                            const std::string& blob,
                                            const std::filesystem::path& file) {
  std::lock_guard lock(write_lock());
  auto read = read_if_present(file);
  if (!read) return std::unexpected(read.error());
  std::string text = read->value_or("");
  // Without a line feed at the end of the last line, the new entry would be glued to it.
  if (text.empty() || text.back() != '\n') text += '\n';
  text += known_host_text(host, port) + " " + key_blob_algorithm(blob).value_or("") + " " +
          base64_encode(blob) + "\n";
  std::filesystem::path temp = file;
  temp += ".tmp";
  return write_file_atomically(file, text, temp);
}

std::expected<uint64_t, IoError> forget_host_key(const KnownHostsFiles& files,
                                                 const std::string& host, uint16_t port) {
  // Taken before the lookup, so no other update here can shift lines between finding their numbers
  // and deleting them. find_host_entries takes no lock, so calling it under this one cannot
  // deadlock.
  std::lock_guard lock(write_lock());
  uint64_t count = 0;
  auto forget_in = [&](const std::filesystem::path& file, bool keep_backup) -> std::expected<void, IoError> {
    auto found = find_host_entries(host, port, file);
    // With nothing to remove, the function leaves before any write, so an earlier backup is not
    // replaced.
    if (!found || found->empty()) return {};
    std::set<size_t> lines;
    for (const auto& e : *found) lines.insert(e.line);
    auto read = read_if_present(file);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    const std::string& text = **read;
    // The lookup checked only this host's lines; the rewrite covers the whole text.
    if (!is_valid_utf8(text)) return std::unexpected(IoError::with_text("stream did not contain valid UTF-8"));
    if (keep_backup) {
      std::filesystem::path backup = file;
      backup += ".uvo-rudi.old";
      std::filesystem::path temp = backup;
      temp += ".tmp";
      // A failed backup ends the work while the user's file is still unchanged.
      if (auto w = write_file_atomically(backup, text, temp); !w) return w;
    }
    std::string kept;
    size_t number = 0, pos = 0;
    // A flag, since kept is still empty after a blank first line. With "\nA\nB\n" and A removed,
    // the blank line adds nothing but clears the flag, B then brings its line feed, and the result
    // is "\nB\n".
    bool first = true;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      ++number;
      // Lines ending in CR LF are written back with LF alone.
      if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (lines.contains(number)) continue;
      if (!first) kept += '\n';
      first = false;
      kept.append(line);
    }
    if (!kept.empty()) kept += '\n';
    std::filesystem::path temp = file;
    temp += ".tmp";
    if (auto w = write_file_atomically(file, kept, temp); !w) return w;
    count += lines.size();
    return {};
  };
  // The app's file goes first; if it fails, the user's file is not touched.
  if (auto r = forget_in(files.app, false); !r) return std::unexpected(r.error());
  if (files.user)
    if (auto r = forget_in(*files.user, true); !r) return std::unexpected(r.error());
  return count;
}

}  // namespace uvo
