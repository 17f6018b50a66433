#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace uvo {
namespace fs = std::filesystem;

namespace {

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> create_folders_durably(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto up = create_folders_durably(folder.parent_path()); !up) return up;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(IoError::last());
  }
  // A new folder is only there after a crash once its parent's entry for it is on the disk.
  return sync_folder(folder.parent_path());
}

std::expected<void, IoError> sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync folders; the rename is as durable as they allow.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(IoError::from_errno(err));
  return {};
}

std::expected<void, IoError> write_file_atomically(const fs::path& target, std::string_view bytes,
                                                   const fs::path& temp) {
  if (auto made = create_folders_durably(target.parent_path()); !made) return made;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  // A temporary file left behind by an earlier run keeps its own mode when reopened: the new
  // content (keys, secrets among it) is never readable by others for that.
  std::expected<void, IoError> written;
  if (::fchmod(fd, 0600) != 0) written = std::unexpected(IoError::last());
  if (written) written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(IoError::last());
  if (::close(fd) != 0 && written) written = std::unexpected(IoError::last());
  if (!written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last());
  return sync_folder(target.parent_path());
}

}  // namespace uvo
