#include "core/tree/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace uvo {
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == p.npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool rooted(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

CommandError io(int err) {
  return io_error_to_command_error(IoError::from_errno(err));
}
CommandError io_last() {
  return io_error_to_command_error(IoError::last());
}

std::string lower_text(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// The real path of the deepest existing folder above (or at) `path`, with the rest appended.
std::string resolved(const std::string& path) {
  std::string head = path;
  std::string tail;
  for (int guard = 0; guard < 4096; ++guard) {
    if (char* real = ::realpath(head.empty() ? "." : head.c_str(), nullptr)) {
      std::string out(real);
      ::free(real);
      return tail.empty() ? out : join_path(out, tail);
    }
    auto parts = components(head);
    if (parts.empty()) break;
    tail = tail.empty() ? std::string(parts.back()) : std::string(parts.back()) + "/" + tail;
    size_t cut = head.rfind(parts.back());
    head = head.substr(0, cut);
  }
  return path;
}

Result<void> make_folders(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(io(ec.value()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_last());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io(ENOTDIR));
  return {};
}

Result<void> copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::unexpected(io_last());
  struct stat src {};
  if (::fstat(in, &src) != 0 || !S_ISREG(src.st_mode)) {
    int err = S_ISREG(src.st_mode) ? errno : 0;
    ::close(in);
    if (err) return std::unexpected(io(err));
    return std::unexpected(io_error_to_command_error(IoError::with_text("not a regular file")));
  }
  // Opened without truncation, so that the same file under another name is seen first, and
  // without waiting, so that a FIFO standing at the name never holds the copy.
  const auto not_regular = [] { return io_error_to_command_error(IoError::with_text("not a regular file")); };
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, src.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    struct stat there {};
    if (err == ENXIO && ::stat(to.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) return std::unexpected(not_regular());
    return std::unexpected(io(err));
  }
  auto finish = [&](int err) -> Result<void> {
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err) return std::unexpected(io(err));
    return {};
  };
  struct stat dst {};
  if (::fstat(out, &dst) != 0) return finish(errno);
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return finish(0);
  if (!S_ISREG(dst.st_mode)) {
    (void)finish(0);
    return std::unexpected(not_regular());
  }
  if (::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK) != 0) return finish(errno);
  if (::ftruncate(out, 0) != 0) return finish(errno);
  off_t left = src.st_size;
  bool plain = false;
  while (!plain) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
          left == src.st_size) {
        plain = true;
        break;
      }
      return finish(errno);
    }
    left -= n;
  }
  if (plain) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return finish(errno);
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return finish(errno);
        }
        done += w;
      }
    }
  }
  ::fchmod(out, src.st_mode & 07777);
  struct timespec times[2] = {src.st_atim, src.st_mtim};
  ::futimens(out, times);
  return finish(0);
}

Result<void> copy_tree(const std::string& from, const std::string& to,
                       std::vector<Identity>& open_folders) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return copy_file(from, to);
  Identity id{st.st_dev, st.st_ino};
  // A link back to a folder being copied would make the copy descend without end.
  for (const auto& open : open_folders)
    if (open == id) return std::unexpected(io(ELOOP));
  if (auto made = make_folders(to); !made) return made;
  DIR* dir = ::opendir(from.c_str());
  if (!dir) return std::unexpected(io_last());
  open_folders.push_back(id);
  Result<void> result;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno) result = std::unexpected(io_last());
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    result = copy_tree(join_path(from, name), join_path(to, name), open_folders);
    if (!result) break;
  }
  open_folders.pop_back();
  ::closedir(dir);
  return result;
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  return rooted(a) == rooted(b) && components(a) == components(b);
}

bool path_inside(std::string_view path, std::string_view folder) {
  if (rooted(path) != rooted(folder)) return false;
  auto p = components(path), f = components(folder);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::optional<std::string> path_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  // "a/." names a, as the components read; a path ending in "/.." has no name.
  return std::string(parts.back());
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::optional<bool> path_kind(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

CommandError already_exists_error(std::string_view path) {
  return command_error("fs.exists", std::string(path) + " already exists", std::string(path));
}

Result<void> copy_path(const std::string& from, const std::string& to) {
  if (path_kind(from) == std::optional<bool>(true) &&
      (path_inside(to, from) || path_inside(resolved(to), resolved(from))))
    return fail("fs.intoItself", to + " is inside " + from, from);
  std::vector<Identity> open_folders;
  return copy_tree(from, to, open_folders);
}

Result<void> move_path(const std::string& from, const std::string& to) {
  auto from_id = identity_of(from);
  bool same = lower_text(from) == lower_text(to) && from_id && identity_of(to) == from_id;
  if (path_kind(to) && !same) return std::unexpected(already_exists_error(to));
  if (path_kind(from) == std::optional<bool>(true) && path_inside(to, from) && !same)
    return fail("fs.intoItself", to + " is inside " + from, from);

  // Never replace what appeared at the target since the test above.
  int rc = same ? ::rename(from.c_str(), to.c_str())
                : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !same && errno == EINVAL && path_kind(from)) {
    // A file system without RENAME_NOREPLACE: a hard link fails when the target exists.
    // For a folder only a second look is possible.
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      rc = ::link(from.c_str(), to.c_str());
      if (rc == 0) rc = ::unlink(from.c_str());
    } else if (!path_kind(to)) {
      rc = ::rename(from.c_str(), to.c_str());
    } else {
      errno = EEXIST;
    }
  }
  if (rc == 0) return {};
  int err = errno;
  // Something took the name after the test above (or a dangling link holds it).
  if (err == EEXIST) return std::unexpected(already_exists_error(to));
  // Only another file system is a reason to copy; every other failure is the answer.
  if (err != EXDEV) return std::unexpected(io(err));
  if (auto copied = copy_path(from, to); !copied) return copied;
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(from, ec);
    if (ec) return std::unexpected(io(ec.value()));
  } else if (::unlink(from.c_str()) != 0) {
    return std::unexpected(io_last());
  }
  return {};
}

Result<std::string> free_copy_path(const std::string& folder, const std::string& source) {
  std::string name = path_name(source).value_or("");
  std::string base = name, ext;
  if (path_kind(source) != std::optional<bool>(true)) {
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
      base = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  for (int n = 1; n <= 999; ++n) {
    std::string candidate =
        join_path(folder, base + (n == 1 ? " copy" : " copy " + std::to_string(n)) + ext);
    // A dangling link takes the name too: copying onto it would write where it points.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return std::unexpected(already_exists_error(source));
}

}  // namespace uvo
