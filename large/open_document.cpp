/*
 * Opens a local file as a session in a fixed order. Save leftovers are repaired first, because
 * that can rewrite or create the very file to be opened. The source and the fingerprint follow,
 * then a ready index is chosen: the one handed in if it fits, else a cached one for large files.
 * Everything is passed to start_index, with no ready index if neither was found. A failed repair,
 * open or fingerprint ends the opening with its error.
 */
#include "large/open_document.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "large/index_cache.hpp"
#include "large/local_source.hpp"
#include "large/save.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo::large {

namespace {

// Collects the matches before returning, so callers can delete or rename them while looping. A
// folder that cannot be listed gives an empty or partial result instead of an error.
std::vector<std::filesystem::path> leftovers(const std::filesystem::path& folder,
                                             const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  }
  return found;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space; only the few multi-byte spaces need decoding.
std::string trim(std::string text) {
  // Steps back over continuation bytes to the lead byte; s must not be empty.
  auto last_char = [](const std::string& s, size_t& len) -> char32_t {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    len = s.size() - i;
    char32_t c = static_cast<unsigned char>(s[i]);
    if (len > 1) {
      // Keeps the payload bits of the lead byte. For E3 80 80, len is 3 and the mask 0x0F, which
      // leaves 3; two shifts by six bits make it U+3000.
      c &= 0x7F >> len;
      for (size_t k = i + 1; k < s.size(); ++k) c = (c << 6) | (s[k] & 0x3F);
    }
    return c;
  };
  auto first_char = [](const std::string& s, size_t& len) -> char32_t {
    const unsigned char lead = static_cast<unsigned char>(s[0]);
    len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text must not be read past it.
    len = std::min(len, s.size());
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (s[k] & 0x3F);
    return c;
  };
  size_t len = 0;
  while (!text.empty() && is_white_space(first_char(text, len))) text.erase(0, len);
  while (!text.empty() && is_white_space(last_char(text, len))) text.resize(text.size() - len);
  return text;
}

// Puts back what an interrupted save left: an in-place rewrite from its copy, or a missing file
// from its newest backup.
Io<void> repair_save_leftovers(const std::filesystem::path& path) {
  if (!path.has_filename()) return {};
  const std::string name = utf8_lossy(path.filename().string());
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string copy_prefix = "." + name + ".uvo-code-copy-";
  bool restored = false;
  for (const auto& marker : leftovers(folder, "." + name + ".uvo-code-inplace-")) {
    auto content = read_regular_file(marker);
    std::string text = content && is_valid_utf8(*content) ? trim(*content) : std::string();
    // The marker must name a copy of this very file in the same folder; a name with a separator
    // could lead elsewhere.
    if (text.starts_with(copy_prefix) && text.find_first_of("/\\") == std::string::npos) {
      const auto copy = path.parent_path() / text;
      std::error_code error;
      if (std::filesystem::is_regular_file(copy, error)) {
        // A failed copy returns before the copy and the marker are removed, so the next opening
        // can try again.
        if (auto done = copy_contents(copy, path); !done) return done;
        std::filesystem::remove(copy, error);
        restored = true;
      }
    }
    std::error_code ignored;
    // Also removed when it restored nothing, so a useless marker is not examined at each opening.
    std::filesystem::remove(marker, ignored);
  }
  struct stat info {};
  // Backups are for a missing file only. lstat does not follow links, so a symbolic link with a
  // missing target still counts as present and is not replaced.
  if (restored || ::lstat(path.c_str(), &info) == 0) return {};
  std::optional<std::filesystem::path> newest;
  std::optional<std::filesystem::file_time_type> newest_time;
  for (const auto& backup : leftovers(folder, "." + name + ".uvo-code-bak-")) {
    std::error_code error;
    auto time = std::filesystem::last_write_time(backup, error);
    if (error) {
      // A backup without a readable time is a last resort, taken only while none with a time has
      // been found.
      if (!newest_time) newest = backup;
      continue;
    }
    // With equal times the one listed later wins.
    if (!newest_time || time >= *newest_time) {
      newest = backup;
      newest_time = time;
    }
  }
  if (newest && ::rename(newest->c_str(), path.c_str()) != 0)
    return std::unexpected(IoError::last());
  return {};
}

}  // namespace

Io<std::shared_ptr<LargeSession>> open_document(const std::filesystem::path& path,
                                                std::optional<std::filesystem::path> journal_root,
                                                std::optional<LineIndex> index) {
  if (auto repaired = repair_save_leftovers(path); !repaired)
    return std::unexpected(repaired.error());
  auto source = LocalFileSource::open(path);
  if (!source) return std::unexpected(source.error());
  auto print = take_fingerprint(path);
  if (!print) return std::unexpected(print.error());
  const IndexConfig config = kLocalIndexConfig;
  std::optional<LineIndex> ready;
  // An index that is unfinished or covers another length is ignored: one with a total of 100 does
  // not fit a file of 120 bytes.
  if (index && index->complete && index->total == (*source)->len()) {
    // Must come before the move below, which empties the caller's index.
    write_index_cache(path, *print, *index);
    ready = std::move(index);
  } else if (print->size >= kCachedFileMinBytes && index_cache_folder()) {
    ready = read_index_cache(path, *print, config);
  }
  return start_index(*source, config, path, *print, std::move(journal_root), std::move(ready),
                     CacheTarget{path, *print});
}

}  // namespace uvo::large
