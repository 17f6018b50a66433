#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace uvo {

std::expected<int, IoError> open_regular_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::last());
  struct stat st{};
  std::optional<IoError> refused;
  if (::fstat(fd, &st) != 0) {
    refused = IoError::last();
  } else if (S_ISDIR(st.st_mode)) {
    refused = IoError::from_errno(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    refused = IoError::with_text("not a regular file");
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  }
  // Regular files never block; clear the flag anyway so reads behave as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::expected<int, IoError> open_regular_write(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | flags, mode);
  if (fd < 0) {
    // A FIFO without a reader fails here ("No such device or address"): said as what it is.
    int err = errno;
    struct stat st{};
    if (err == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return std::unexpected(IoError::with_text("not a regular file"));
    return std::unexpected(IoError::from_errno(err));
  }
  struct stat st{};
  std::optional<IoError> refused;
  if (::fstat(fd, &st) != 0) refused = IoError::last();
  else if (!S_ISREG(st.st_mode)) refused = IoError::with_text("not a regular file");
  else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) refused = IoError::last();
  if (refused) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  }
  return fd;
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                      uint64_t max_bytes) {
  auto opened = open_regular_read(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(IoError::with_text("file too large"));
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file may have grown since fstat: keep reading, within the limit. A small probe
      // first, since nearly every file ends where fstat said; growing the string for it would
      // zero fresh memory on every read.
      if (out.size() >= max_bytes) break;
      char probe[4096];
      ssize_t n = ::read(fd, probe, static_cast<size_t>(std::min<uint64_t>(sizeof probe, max_bytes - out.size())));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      if (n == 0) break;
      out.append(probe, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace uvo
