#include "platform/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "platform/file_io.hpp"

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
  // One copy of the path, cut in place with a terminator at each level's end, so a deep path
  // costs no copy and no recursion per level.
  std::string text = folder.native();
  auto ends_folder = [&](size_t end) {
    if (end >= PATH_MAX) return false;  // no call can name it: not asked
    char kept = text[end];
    text[end] = '\0';
    struct stat st {};
    bool is_folder = ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    text[end] = kept;
    return is_folder;
  };
  text.push_back('\0');  // room for the terminator after the whole path
  size_t whole = text.size() - 1;
  // The ends of the folders to make, deepest first, up to the first that exists (0: none does,
  // the path being relative).
  std::vector<size_t> missing;
  size_t existing = 0;
  for (size_t end = whole; end > 0;) {
    if (ends_folder(end)) {
      existing = end;
      break;
    }
    missing.push_back(end);
    size_t cut = end;
    while (cut > 0 && text[cut - 1] == '/') --cut;  // "a/b/" names "a/b"
    while (cut > 0 && text[cut - 1] != '/') --cut;  // its last name
    while (cut > 1 && text[cut - 1] == '/') --cut;  // the separators before it; "/" stays
    end = cut;
  }
  size_t parent = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    char kept = text[*it];
    text[*it] = '\0';
    bool made = ::mkdir(text.c_str(), 0700) == 0;
    int err = errno;
    text[*it] = kept;
    if (!made && err != EEXIST) return std::unexpected(IoError::from_errno(err));
    if (made) {
      // A new folder is only there after a crash once its parent's entry for it is on the disk.
      fs::path above = parent == 0 ? fs::path() : fs::path(text.substr(0, parent));
      if (auto synced = sync_folder(above); !synced) return synced;
    }
    parent = *it;
  }
  return {};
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
  // A FIFO or a device standing at the temporary name is refused, never waited on.
  auto opened = open_regular_write(temp, O_CREAT | O_TRUNC);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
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
