/*
 * Turns paths and raw name bytes into the names a copy uses, and expands a local folder into an
 * upload plan. One UTF-8 decoder serves both the display text and the local name filter, which
 * treat invalid bytes differently: the first replaces them, the second keeps them. The two source
 * normalisers refuse paths that leave no usable last component. The tree walk appends to a plan
 * the caller owns, so a failure part way leaves the entries found so far in it.
 */
#include "core/transfer/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/sftp/sftp.hpp"

namespace uvo::transfer {
namespace {

// The next scalar value of valid UTF-8 at `at`, or -1 (and one byte) for an invalid sequence.
int32_t next_scalar(std::string_view s, size_t& at) {
  auto b = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t c = b(at);
  if (c < 0x80) {
    ++at;
    return c;
  }
  int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // The length check comes before the continuation bytes are read, so a sequence cut off by the
  // end never reads past the view. The caller must still pass `at` below the size.
  if (len == 0 || at + len > s.size()) {
    ++at;
    return -1;
  }
  // The mask keeps the lead byte's payload: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
  int32_t v = c & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) {
      ++at;
      return -1;
    }
    v = (v << 6) | (b(at + i) & 0x3F);
  }
  // Smallest value each length may carry, indexed by length. It rejects overlong forms: C0 AF
  // decodes to 0x2F, below 0x80, so it is not taken as "/".
  static constexpr int32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    ++at;
    return -1;
  }
  at += len;
  return v;
}

// Compares without regard to ASCII case, and only whole stems match: "com1" is reserved, "com10"
// and "console" are not.
bool is_reserved_stem(std::string_view stem) {
  std::string up(stem);
  for (auto& c : up)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  if (up.size() == 3) return up == "CON" || up == "PRN" || up == "AUX" || up == "NUL";
  if (up.size() == 4) return (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
  return false;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    size_t from = at;
    // A failed decode moves on by one byte, so a truncated E2 82 yields two replacement
    // characters, not one.
    if (next_scalar(bytes, at) < 0) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(from, at - from));
  }
  return out;
}

std::string local_safe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    size_t from = at;
    int32_t v = next_scalar(name, at);
    // Invalid bytes decode to -1, fail both tests and are kept as they are. The test against 0
    // matters because strchr also finds the terminating null.
    bool replace = (v >= 0 && v <= 0x1F) || (v >= 0x7F && v <= 0x9F) ||
                   (v >= 0 && v < 0x80 && std::strchr("<>:\"/\\|?*", char(v)) && v != 0);
    if (replace) out += '_';
    else out.append(name.substr(from, at - from));
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "_";
  // The stem ends at the first full stop, so "con.tar.gz" becomes "_con.tar.gz". A name such as
  // ".env" has an empty stem and is returned unchanged.
  size_t dot = out.find('.');
  std::string_view stem = std::string_view(out).substr(0, dot);
  if (stem.empty()) return out;
  if (is_reserved_stem(stem)) out.insert(out.begin(), '_');
  return out;
}

std::string conflict_free_name(std::string_view name, uint64_t n) {
  std::string number = " (" + std::to_string(n) + ")";
  size_t dot = name.rfind('.');
  // The number goes before the last full stop only: "a.tar.gz" with 2 gives "a.tar (2).gz". A
  // leading full stop does not count as an extension.
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + number;
  return std::string(name.substr(0, dot)) + number + std::string(name.substr(dot));
}

std::string remote_source_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

SshResult<std::string> normalise_upload_source(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t cut = p.rfind('/');
  std::string_view last = cut == std::string::npos ? std::string_view(p) : std::string_view(p).substr(cut + 1);
  if (last == "." || last == "..") {
    // The folder the OS itself would reach through the links on the way.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
    // When realpath fails, the text alone decides. Normalising "a/b/.." gives "a/", hence the
    // second trim below.
    p = real ? std::string(real.get()) : std::filesystem::path(p).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  }
  if (p.empty() || p == "/") return std::unexpected(SshError::sftp(std::string(path) + ": a root folder cannot be uploaded"));
  return p;
}

SshResult<std::string> normalise_remote_source(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string last = remote_source_name(p);
  if (last == "." || last == "..") {
    // The server is not asked: the name is the one the text itself leads to.
    p = std::filesystem::path(p).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  }
  std::string name = remote_source_name(p);
  // "a/.." normalises to "." and "a/../.." to "..", neither of which names a folder, so both are
  // refused here along with "/".
  if (p.empty() || p == "/" || name == "." || name == "..")
    return std::unexpected(SshError::sftp(std::string(path) + ": a root folder cannot be copied"));
  return p;
}

std::string local_source_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t cut = path.rfind('/');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // Without this, "/" would give an empty name; it gives "/" instead.
  if (name.empty() || name == "." || name == "..") name = path;
  return std::string(name);
}

std::string os_failure(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

SshResult<void> walk_local_tree(const std::filesystem::path& local, const std::string& remote, UploadPlan& plan) {
  // Depth first with the frames on the heap: no depth of folders reaches the thread's stack.
  struct Entry {
    std::string name;
    bool folder;
  };
  struct Frame {
    std::filesystem::path local;
    std::string remote;
    std::vector<Entry> entries;
    size_t next = 0;
  };
  auto list = [](const std::filesystem::path& folder) -> SshResult<std::vector<Entry>> {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(SshError::sftp(os_failure(folder.string(), errno)));
    std::vector<Entry> out;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      bool folder_entry = d->d_type == DT_DIR;
      // Some file systems do not report a type. The fallback does not follow links, so a link to a
      // folder is classed as a non-folder here just as it is when the type is known.
      if (d->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        folder_entry = S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(n), folder_entry});
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the plan the same for the same tree.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
  };
  auto top = list(local);
  if (!top) return std::unexpected(top.error());
  std::vector<Frame> stack;
  stack.push_back({local, remote, std::move(*top)});
  while (!stack.empty()) {
    // `f` and the entry taken from it are valid only until the stack grows. The index is advanced
    // and both child paths are built before the push, and the loop restarts right after it.
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Entry& e = f.entries[f.next++];
    std::filesystem::path child = f.local / e.name;
    // The server gets the local name's own bytes, whatever their encoding.
    std::string child_remote = sftp::remote_join(f.remote, e.name);
    if (e.folder) {
      // Recorded before its contents are visited, which keeps parents ahead of children. The top
      // `remote` folder itself is not added.
      plan.folders.push_back(child_remote);
      auto inner = list(child);
      if (!inner) return std::unexpected(inner.error());
      stack.push_back({std::move(child), std::move(child_remote), std::move(*inner)});
      continue;
    }
    struct stat st{};
    // Only regular files: a FIFO or a device would block the copier or never end.
    if (::stat(child.c_str(), &st) != 0) continue;
    // A link to a folder is not followed (it could lead anywhere, or back up the tree), and it
    // is no odd file either: it goes unmentioned, as a broken link does.
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      plan.left_out.push_back(lossy_utf8(child.string()));
      continue;
    }
    // stat follows links, so a link to a regular file is planned under the link's name with its
    // target's size, as it was during the walk.
    plan.files.push_back({std::move(child), std::move(child_remote), uint64_t(st.st_size)});
  }
  return {};
}

}  // namespace uvo::transfer
