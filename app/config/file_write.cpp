#include "app/config/file_write.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io_error.hpp"
#include "platform/system.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

std::optional<FileState> state_of(const struct stat& st) {
  return FileState{st.st_dev, st.st_ino, st.st_size,
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

Result<void> io_fail(int err) {
  return fail(IoError::from_errno(err));
}

}  // namespace

std::optional<FileState> file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return state_of(st);
}

Result<void> write_config_file(const fs::path& path, std::string_view bytes,
                               const std::optional<FileState>& expected,
                               std::optional<mode_t> mode) {
  struct stat now {};
  bool exists = ::stat(path.c_str(), &now) == 0;
  if (exists && !S_ISREG(now.st_mode))
    return fail("io", "not a regular file", "not a regular file");
  if (expected && !exists)
    return fail("save.originalMissing", "the file was deleted", "the file was deleted");
  if (expected && exists && state_of(now) != expected)
    return fail("save.originalChanged", "the file changed on disk", "the file changed on disk");
  if (!expected && exists) return fail("save.exists", "the file exists", "the file exists");
  mode_t bits = mode ? *mode : exists ? (now.st_mode & 07777) : 0644;

  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::path temp = folder / ("." + path.filename().string() + ".uvo-code-tmp-" +
                            random_token_hex().substr(0, 8));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return io_fail(errno);
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    if (err == ENOSPC || err == EDQUOT)
      return Result<void>(fail("save.noSpace", os_error_text(err), os_error_text(err)));
    return io_fail(err);
  };
  if (::fchmod(fd, bits) != 0) return abandon(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  ::close(fd);

  // No file may appear in the target's place meanwhile when none was expected.
  unsigned flags = expected ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return fail("save.exists", "the file exists", "the file exists");
    return io_fail(err);
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace uvo
