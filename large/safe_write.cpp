#include "large/safe_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/paths.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

using IoResult = std::expected<void, IoError>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes and reports the result: some file systems report write failures only here.
  IoResult close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last());
    return {};
  }

 private:
  int fd_;
};

IoResult write_all_at(int fd, std::string_view bytes, off_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

// Opens an existing regular file without blocking on special files.
std::expected<Fd, IoError> open_regular(const fs::path& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok()) return std::unexpected(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::with_text("not a regular file"));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Copies the whole content of `from_fd` (from its offset 0) into `to_fd` and truncates it there.
IoResult copy_content_fd(int from_fd, int to_fd) {
  std::string buf(1 << 18, '\0');
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(from_fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    if (auto w = write_all_at(to_fd, std::string_view(buf.data(), static_cast<size_t>(n)), offset);
        !w)
      return w;
    offset += n;
  }
  if (::ftruncate(to_fd, offset) != 0) return std::unexpected(IoError::last());
  return {};
}

IoResult copy_content(const fs::path& from, int to_fd) {
  auto src = open_regular(from, O_RDONLY);
  if (!src) return std::unexpected(src.error());
  return copy_content_fd(src->get(), to_fd);
}

// Sets the times of `fd` to those in `st` (the backup carries the original's last-write time, so
// that a restore gives the file back its fingerprint too).
void copy_times(int fd, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd, times);
}

// Writes the content of the backup open as `backup_fd` (with the times in `backup`) over
// `target` (in place, so links and identity stay), and flushes it. With `judged`, the target
// must still be that file, not a link put in its place meanwhile.
IoResult restore_content_fd(int backup_fd, const struct stat& backup, const fs::path& target,
                            const struct stat* judged = nullptr) {
  auto fd = open_regular(target, O_WRONLY | (judged ? O_NOFOLLOW : 0));
  if (!fd) return std::unexpected(fd.error());
  struct stat now {};
  if (judged && (::fstat(fd->get(), &now) != 0 || now.st_dev != judged->st_dev ||
                 now.st_ino != judged->st_ino))
    return std::unexpected(IoError::with_text("the file changed while it was restored"));
  if (auto copied = copy_content_fd(backup_fd, fd->get()); !copied) return copied;
  copy_times(fd->get(), backup);
  if (auto synced = sync_fd(fd->get()); !synced) return synced;
  return fd->close();
}

IoResult restore_content(const fs::path& backup, const fs::path& target) {
  auto src = open_regular(backup, O_RDONLY);
  if (!src) return std::unexpected(src.error());
  struct stat st {};
  if (::fstat(src->get(), &st) != 0) return std::unexpected(IoError::last());
  return restore_content_fd(src->get(), st, target);
}

// Whether the files open as `a` and `b` hold the same bytes; false when either cannot be read.
bool same_content_fd(int a, int b) {
  struct stat sa {}, sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  std::string x(1 << 16, '\0'), y(1 << 16, '\0');
  for (off_t at = 0;;) {
    ssize_t n = ::pread(a, x.data(), x.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
      ssize_t m = ::pread(b, y.data() + got, static_cast<size_t>(n) - got,
                          at + static_cast<off_t>(got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += static_cast<size_t>(m);
    }
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
    at += n;
  }
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

struct timespec shifted(struct timespec t, std::chrono::seconds by) {
  t.tv_sec += static_cast<time_t>(by.count());
  return t;
}

// A "prev" sibling that this program may have made: a regular file (never followed through a
// link) with a single name, owned by this user, on the target's device. It stays open, so the
// file judged is the file read.
struct Backup {
  Fd fd;
  struct stat st;
  fs::path path;
};

std::optional<Backup> open_own_backup(const fs::path& path, const struct stat& target) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid() || st.st_dev != target.st_dev)
    return std::nullopt;
  return Backup{std::move(fd), st, path};
}

// Whether `target` is in the state a rewrite in place behind `backup` leaves when it is cut
// short. The rewrite puts its backup in place (which sets the backup's change time) before it
// writes the first byte of the target, then writes the new bytes from the start at once and
// truncates only after the last one: so a torn target was last modified after its backup was
// made, within the rewrite's window, and is never shorter than the backup. Anything else - a
// target last written before the backup, or after the window (another program changed it since
// the rewrite was cut), or shorter (a finished rewrite, or another program's content) - is a
// whole file that the backup must not overwrite.
bool fits_interrupted_rewrite(const struct stat& target, const struct stat& backup) {
  if (target.st_size < backup.st_size) return false;
  // The second of slack covers time stamps of coarser grain than the clock.
  if (later(shifted(backup.st_ctim, std::chrono::seconds(-1)), target.st_mtim)) return false;
  return !later(target.st_mtim, shifted(backup.st_ctim, kInterruptedRewriteWindow));
}

// Bytes free to this user on the volume of `folder`; 0 when the system cannot tell.
uint64_t folder_free_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

bool path_exists_nofollow(const fs::path& path, IoError* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (error && errno != ENOENT) *error = IoError::last();
  return false;
}

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<fs::path>& registry() {
  static std::vector<fs::path> paths;
  return paths;
}
bool registered_locked(const fs::path& path) {
  const auto& list = registry();
  return std::find(list.begin(), list.end(), path) != list.end();
}

uint32_t sibling_digits() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint32_t nanos = now.tv_sec < 0 ? 0 : static_cast<uint32_t>(now.tv_nsec);
  uint32_t pid = static_cast<uint32_t>(::getpid());
  return nanos ^ ((pid << 16) | (pid >> 16));
}

std::string sibling_prefix(const fs::path& path, std::string_view tag) {
  return "." + path_to_utf8_lossy(path.filename()) + ".uvo-code-" + std::string(tag) + "-";
}

// A replacement refused because something holds the target (a mount point, a running program).
// Permission errors stay plain I/O errors here: on this system they mean permissions.
bool held_by_another(int code) { return code == EBUSY || code == ETXTBSY; }

SaveError replace_failure(IoError error) {
  if (held_by_another(error.os_code())) return SaveError::in_use(std::move(error));
  return SaveError::io_error(std::move(error));
}

// Gives the replacement the target's permission bits and, where allowed, its owner.
void copy_mode_and_owner(const fs::path& target, const fs::path& replacement) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return;
  struct stat mine {};
  if (::stat(replacement.c_str(), &mine) == 0 &&
      (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
    // Owner and group when permitted (root), else the group alone; failures leave ours.
    if (::chown(replacement.c_str(), st.st_uid, st.st_gid) != 0)
      (void)::chown(replacement.c_str(), static_cast<uid_t>(-1), st.st_gid);
  }
  // After chown, which clears set-id bits.
  (void)::chmod(replacement.c_str(), st.st_mode & 07777);
}

// Renames `from` to `to` unless `to` exists (EEXIST then).
IoResult rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last());
  // File systems without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  ::unlink(from.c_str());
  return {};
}

// Creates a fresh "tmp" sibling; retries when a name is taken.
std::expected<std::pair<Fd, TempGuard>, IoError> create_temp(const fs::path& target, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto name = temp_sibling(target, "tmp");
    if (!name) return std::unexpected(name.error());
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) return std::make_pair(Fd(fd), TempGuard(*name));
    if (errno != EEXIST || attempt >= 16) return std::unexpected(IoError::last());
  }
}

std::expected<void, SaveError> rewrite_in_place(const fs::path& target, std::string_view bytes) {
  struct stat original {};
  if (::stat(target.c_str(), &original) != 0)
    return std::unexpected(io_to_save_error(IoError::last()));
  auto bak = temp_sibling(target, kPreviousTag);
  if (!bak) return std::unexpected(io_to_save_error(bak.error()));
  {
    // Made whole under a temporary name first: a "prev" sibling is always a complete copy.
    auto created = create_temp(target, 0600);
    if (!created) return std::unexpected(io_to_save_error(created.error()));
    auto& [fd, guard] = *created;
    IoResult made = copy_content(target, fd.get());
    if (made) copy_times(fd.get(), original);
    if (made) made = sync_fd(fd.get());
    if (made) made = fd.close();
    if (made) made = rename_no_replace(guard.path(), *bak);
    if (!made) return std::unexpected(io_to_save_error(made.error()));
    guard.disarm();
    // The backup's name must be on the disk before the target is touched: after a crash it is
    // the only whole copy.
    if (auto synced = sync_parent_folder(target); !synced) {
      ::unlink(bak->c_str());
      return std::unexpected(io_to_save_error(synced.error()));
    }
  }

  IoResult written = [&]() -> IoResult {
    auto fd = open_regular(target, O_WRONLY);
    if (!fd) return std::unexpected(fd.error());
    if (auto w = write_all_at(fd->get(), bytes, 0); !w) return w;
    if (::ftruncate(fd->get(), static_cast<off_t>(bytes.size())) != 0)
      return std::unexpected(IoError::last());
    if (auto s = sync_fd(fd->get()); !s) return s;
    return fd->close();
  }();
  if (!written) {
    // Put the old content back; keep the backup unless that worked.
    if (restore_content(*bak, target)) {
      ::unlink(bak->c_str());
      (void)sync_parent_folder(target);
    }
    return std::unexpected(io_to_save_error(written.error()));
  }
  // The new content is whole and flushed: only now may the backup go, and its removal must be
  // on the disk before success is reported, or a crash would bring it back over the new file.
  ::unlink(bak->c_str());
  if (auto synced = sync_parent_folder(target); !synced)
    return std::unexpected(io_to_save_error(synced.error()));
  return {};
}

std::expected<void, SaveError> write_through_temp(const fs::path& target, std::string_view bytes,
                                                  const std::optional<Fingerprint>& expected,
                                                  bool owner_only) {
  // A replacement starts private and takes the target's mode just before it goes in place.
  auto created = create_temp(target, expected || owner_only ? 0600 : 0666);
  if (!created) return std::unexpected(io_to_save_error(created.error()));
  auto& [fd, guard] = *created;
  IoResult done = write_all_at(fd.get(), bytes, 0);
  if (done) done = sync_fd(fd.get());
  if (done) done = fd.close();
  if (!done) return std::unexpected(io_to_save_error(done.error()));

  if (expected) {
    if (auto same = file_unchanged(target, *expected); !same) return same;
    return replace_with_backup(target, guard.path(), guard, nullptr, owner_only);
  }

  // A new file: never replace one that appeared meanwhile.
  if (auto moved = rename_no_replace(guard.path(), target); !moved) {
    if (moved.error().os_code() == EEXIST) return std::unexpected(SaveError::exists());
    return std::unexpected(io_to_save_error(moved.error()));
  }
  guard.disarm();
  if (auto synced = sync_parent_folder(target); !synced)
    return std::unexpected(io_to_save_error(synced.error()));
  return {};
}

}  // namespace

// The lock tells other instances, whose registry this is not, that a save holds the file.
TempGuard::TempGuard(fs::path path) : path_(std::move(path)), armed_(true) {
  register_sibling_in_use(path_);
  lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (lock_fd_ >= 0) (void)::flock(lock_fd_, LOCK_EX | LOCK_NB);
}

TempGuard::~TempGuard() { drop(); }

TempGuard::TempGuard(TempGuard&& other) noexcept
    : path_(std::move(other.path_)),
      armed_(std::exchange(other.armed_, false)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

TempGuard& TempGuard::operator=(TempGuard&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::move(other.path_);
    armed_ = std::exchange(other.armed_, false);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

// Removed before its lock goes: a clean-up never finds the file unheld while a save owns it.
void TempGuard::drop() {
  if (armed_) {
    ::unlink(path_.c_str());
    release_sibling_in_use(path_);
    armed_ = false;
  }
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

void TempGuard::disarm() {
  if (std::exchange(armed_, false)) release_sibling_in_use(path_);
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

std::expected<fs::path, IoError> temp_sibling(const fs::path& path, std::string_view tag) {
  if (!path.has_filename()) return std::unexpected(IoError::with_text("the path has no file name"));
  std::string name = sibling_prefix(path, tag) + fmt::format("{:08x}", sibling_digits());
  return path.parent_path() / name;
}

std::vector<fs::path> list_siblings(const fs::path& path, std::string_view tag) {
  std::vector<fs::path> out;
  if (!path.has_filename()) return out;
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string prefix = sibling_prefix(path, tag);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.starts_with(prefix)) out.push_back(path.parent_path() / std::string(name));
  }
  ::closedir(dir);
  return out;
}

void remove_stale_siblings(const fs::path& path) {
  if (!path_exists_nofollow(path, nullptr)) return;
  std::vector<fs::path> stale = list_siblings(path, "tmp");
  for (auto& p : list_siblings(path, "bak")) stale.push_back(std::move(p));
  if (list_siblings(path, "inplace").empty()) {
    for (auto& p : list_siblings(path, "copy")) stale.push_back(std::move(p));
  }
  for (const auto& p : stale) {
    std::lock_guard lock(registry_mutex());
    if (!registered_locked(p)) ::unlink(p.c_str());
  }
}

void recover_interrupted_write(const fs::path& path) {
  // Backups are made beside the file a link leads to, never beside the link.
  auto real = resolve_written_file(path);
  if (!real) return;
  Fd target_fd(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat target {};
  if (!target_fd.ok() || ::fstat(target_fd.get(), &target) != 0 || !S_ISREG(target.st_mode))
    return;
  std::vector<fs::path> names;
  {
    std::lock_guard lock(registry_mutex());
    for (auto& p : list_siblings(*real, kPreviousTag))
      if (!registered_locked(p)) names.push_back(std::move(p));
  }
  // Files of that name that this program cannot have made are left alone.
  std::vector<Backup> backups;
  for (const auto& p : names)
    if (auto b = open_own_backup(p, target)) backups.push_back(std::move(*b));
  if (backups.empty()) return;
  // Several backups would mean several interrupted rewrites: the one made last holds the
  // content the target had before the last of them.
  const Backup& newest = *std::max_element(
      backups.begin(), backups.end(),
      [](const Backup& a, const Backup& b) { return later(b.st.st_ctim, a.st.st_ctim); });
  // The rewrite may have finished before the crash, or the target be whole for another reason:
  // only a torn one is written back from the backup, its only whole copy.
  if (!same_content_fd(target_fd.get(), newest.fd.get()) &&
      fits_interrupted_rewrite(target, newest.st) &&
      !restore_content_fd(newest.fd.get(), newest.st, *real, &target))
    return;
  for (const auto& b : backups) ::unlink(b.path.c_str());
  (void)sync_parent_folder(*real);
}

namespace {

// Whether the temporary file `name` of the folder `dfd` is one a save left behind: a regular
// file of ours (this user's), last written at least `older_than` ago, that no save holds (its
// guard's lock, in this process or another instance). A file system without these locks falls
// back on the age alone, at least kStaleTemporaryAge. Unlinks it when so; answers whether it did.
bool remove_if_abandoned(int dfd, const char* name, std::chrono::seconds older_than) {
  struct stat st {};
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid())
    return false;
  const time_t now = ::time(nullptr);
  if (st.st_mtim.tv_sec > now - static_cast<time_t>(older_than.count())) return false;
  Fd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat opened {};
  if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
    return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return false;  // a save holds it
    if (st.st_mtim.tv_sec > now - static_cast<time_t>(kStaleTemporaryAge.count())) return false;
  }
  // Held locked while it goes, so no save can take it up meanwhile.
  return ::unlinkat(dfd, name, 0) == 0;
}

}  // namespace

void remove_stale_temporaries(const fs::path& folder, std::chrono::seconds older_than) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir))
    if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  remove_abandoned_temporaries(folder, names, older_than);
}

void remove_abandoned_temporaries(const fs::path& folder, const std::vector<std::string>& names,
                                  std::chrono::seconds older_than) {
  if (names.empty()) return;
  Fd dfd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.ok()) return;
  for (const auto& name : names) {
    if (!is_temporary_name(name)) continue;
    fs::path path = folder.empty() ? fs::path(name) : folder / name;
    // The registry's lock is held across the removal: a save of this process registers first.
    std::lock_guard lock(registry_mutex());
    if (!registered_locked(path)) remove_if_abandoned(dfd.get(), name.c_str(), older_than);
  }
}

void tidy_interrupted_saves(const fs::path& path) {
  auto real = resolve_written_file(path);
  if (!real) return;
  recover_interrupted_write(*real);
  {
    std::lock_guard lock(registry_mutex());
    for (const auto& p : list_siblings(*real, "tmp"))
      if (!registered_locked(p)) ::unlink(p.c_str());
  }
  remove_stale_temporaries(real->parent_path(), kStaleTemporaryAge);
}

std::expected<fs::path, IoError> resolve_written_file(const fs::path& path) {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return path;
  // Write the file the link leads to; the link stays a link.
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::unexpected(IoError::last());
  return fs::path(resolved);
}

bool is_temporary_name(std::string_view name) {
  // "." + file name + ".uvo-code-tmp-" + 8 lower-case hexadecimal digits
  constexpr std::string_view kMiddle = ".uvo-code-tmp-";
  if (name.size() < 1 + 1 + kMiddle.size() + 8 || name[0] != '.') return false;
  std::string_view digits = name.substr(name.size() - 8);
  if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  return name.substr(name.size() - 8 - kMiddle.size(), kMiddle.size()) == kMiddle;
}

std::expected<void, SaveError> file_unchanged(const fs::path& path, const Fingerprint& expected) {
  auto now = file_fingerprint(path);
  if (!now) {
    if (io_is_not_found(now.error())) return std::unexpected(SaveError::deleted());
    return std::unexpected(io_to_save_error(now.error()));
  }
  if (now->samples != expected.samples || now->size != expected.size ||
      now->modified != expected.modified || now->identity != expected.identity)
    return std::unexpected(SaveError::changed_on_disk());
  return {};
}

std::optional<std::string> volume_file_system(const fs::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    // A file not yet made: its folder's file system.
    if (!path.has_parent_path() || ::statfs(path.parent_path().c_str(), &st) != 0)
      return std::nullopt;
  }
  struct Known {
    unsigned long magic;
    const char* name;
  };
  static constexpr Known kKnown[] = {
      {0x01021997, "9p"},       {0xEF53, "ext4"},      {0x01021994, "tmpfs"},
      {0x9123683E, "btrfs"},    {0x58465342, "xfs"},   {0x794C7630, "overlay"},
      {0x6969, "nfs"},          {0x65735546, "fuse"},  {0x4D44, "vfat"},
      {0x5346544E, "ntfs"},     {0xFF534D42, "cifs"},  {0xFE534D42, "smb2"},
      {0x2FC12FC1, "zfs"},      {0xF2F52010, "f2fs"},  {0x9660, "iso9660"},
      {0x73717368, "squashfs"}, {0x858458F6, "ramfs"}, {0x2011BAB0, "exfat"},
  };
  auto magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL;
  for (const auto& k : kKnown) {
    if (k.magic == magic) return std::string(k.name);
  }
  return std::nullopt;
}

bool needs_in_place(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_nlink > 1) return true;
  auto name = volume_file_system(path);
  return name && name->size() == 2 && (((*name)[0] | 0x20) == '9') && (((*name)[1] | 0x20) == 'p');
}

std::expected<void, IoError> sync_parent_folder(const fs::path& path) {
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(IoError::last());
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a folder; their renames are as durable as they get.
    if (errno == EINVAL || errno == EROFS) break;
    return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<void, SaveError> replace_with_backup(
    const fs::path& target, const fs::path& replacement, TempGuard& guard,
    const std::function<void(fs::path)>& keep_backup, bool owner_only) {
  copy_mode_and_owner(target, replacement);
  if (owner_only) (void)::chmod(replacement.c_str(), 0600);
  std::optional<fs::path> bak;
  if (keep_backup) {
    auto name = temp_sibling(target, "bak");
    if (!name) return std::unexpected(io_to_save_error(name.error()));
    if (::link(target.c_str(), name->c_str()) != 0)
      return std::unexpected(replace_failure(IoError::last()));
    bak = std::move(*name);
  }
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    IoError error = IoError::last();
    if (bak) ::unlink(bak->c_str());
    return std::unexpected(replace_failure(std::move(error)));
  }
  guard.disarm();
  if (auto synced = sync_parent_folder(target); !synced) {
    if (bak) keep_backup(std::move(*bak));
    return std::unexpected(io_to_save_error(synced.error()));
  }
  if (bak) keep_backup(std::move(*bak));
  return {};
}

void register_sibling_in_use(const fs::path& path) {
  std::lock_guard lock(registry_mutex());
  if (!registered_locked(path)) registry().push_back(path);
}

void release_sibling_in_use(const fs::path& path) {
  std::lock_guard lock(registry_mutex());
  auto& list = registry();
  list.erase(std::remove(list.begin(), list.end(), path), list.end());
}

bool sibling_in_use(const fs::path& path) {
  std::lock_guard lock(registry_mutex());
  return registered_locked(path);
}

std::expected<Fingerprint, SaveError> write_file_safely(const fs::path& path,
                                                        std::string_view bytes,
                                                        const std::optional<Fingerprint>& expected,
                                                        WritePolicy policy, bool owner_only) {
  if (!path.has_filename())
    return std::unexpected(io_to_save_error(IoError::with_text("the path has no file name")));
  auto resolved = resolve_written_file(path);
  if (!resolved) return std::unexpected(io_to_save_error(resolved.error()));
  const fs::path& target = *resolved;

  tidy_interrupted_saves(target);
  remove_stale_siblings(target);

  if (expected) {
    if (auto same = file_unchanged(target, *expected); !same) return std::unexpected(same.error());
  } else {
    IoError error = IoError::with_text("");
    if (path_exists_nofollow(target, &error)) return std::unexpected(SaveError::exists());
    if (error.os_code() != 0) return std::unexpected(io_to_save_error(error));
  }

  bool in_place = expected && (policy == WritePolicy::InPlace || needs_in_place(target));
  uint64_t old_size = 0;
  if (in_place) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) old_size = static_cast<uint64_t>(st.st_size);
  }
  auto written = in_place ? rewrite_in_place(target, bytes)
                          : write_through_temp(target, bytes, expected, owner_only);
  if (!written) {
    if (written.error().kind != SaveError::Kind::NoSpace) return std::unexpected(written.error());
    // A rewrite in place needs room for the backup and for the growth of the file; a
    // replacement for the whole new file, the old one's space coming back only after it.
    const uint64_t needed = in_place ? std::max<uint64_t>(old_size, bytes.size()) : bytes.size();
    return std::unexpected(SaveError::no_space(needed, folder_free_space(target.parent_path())));
  }
  if (in_place && owner_only) (void)::chmod(target.c_str(), 0600);
  if (!expected) {
    // Backups left by a file of this name that was deleted since: they must never be taken
    // for an interrupted rewrite of the new one.
    std::lock_guard lock(registry_mutex());
    for (const auto& p : list_siblings(target, kPreviousTag))
      if (!registered_locked(p)) ::unlink(p.c_str());
  }

  auto fp = file_fingerprint(target);
  if (!fp) return std::unexpected(io_to_save_error(fp.error()));
  return *fp;
}

}  // namespace uvo
