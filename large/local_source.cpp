/*
 * Serves positioned reads of one open local file whose length is fixed at opening. Small reads go
 * through a list of recently used blocks; larger reads and block misses go to disk_read, which
 * uses the redirected file if there is one, else a pooled descriptor, else the original one.
 * move_reads switches later disk reads to a copy of the same size, and copy_into lets the kernel
 * copy a range straight to another file. Paths given to remove_file are unlinked when the source
 * is destroyed. The block cache, the pool, the redirect and the doomed paths each have their own
 * lock.
 */
#include "large/local_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <system_error>

#include "platform/file_io.hpp"

namespace uvo::large {

namespace {

std::mutex in_use_mutex;
// Shared by the sources of the whole process; in_use_mutex must be held for as long as the
// returned reference is used.
std::vector<std::filesystem::path>& in_use_paths() {
  static std::vector<std::filesystem::path> paths;
  return paths;
}

Io<FileHandle> open_shared_read(const std::filesystem::path& path) {
  auto fd = open_regular_read(path);
  if (!fd) return std::unexpected(fd.error());
  return FileHandle(*fd);
}

Io<struct stat> stat_of(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(IoError::last());
  return info;
}

// Device and inode reveal a replaced file; size and modified time reveal one changed in place.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Io<size_t> pread_full(const FileHandle& file, uint64_t offset, char* buffer, size_t count) {
  return read_full_at(file, offset, buffer, count);
}

}  // namespace

Io<std::shared_ptr<LocalFileSource>> LocalFileSource::open(const std::filesystem::path& path) {
  auto handle = open_shared_read(path);
  if (!handle) return std::unexpected(handle.error());
  // The size is taken from the open descriptor, not the path, so it belongs to the file being read
  // even if the path is renamed in between.
  auto info = stat_of(*handle);
  if (!info) return std::unexpected(info.error());
  if (S_ISDIR(info->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  return std::shared_ptr<LocalFileSource>(
      new LocalFileSource(path, std::move(*handle), static_cast<uint64_t>(info->st_size)));
}

LocalFileSource::~LocalFileSource() {
  for (const auto& path : doomed_) {
    ::unlink(path.c_str());
    // The path leaves the list after its unlink, so in_use still reports it while the file is
    // being deleted. The result of the unlink is not looked at.
    std::lock_guard lock(in_use_mutex);
    auto& paths = in_use_paths();
    std::erase_if(paths, [&](const std::filesystem::path& p) { return p == path; });
  }
}

Io<size_t> LocalFileSource::read_at(uint64_t offset, char* buffer, size_t count) const {
  if (offset >= size_ || count == 0) return 0;
  count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  const uint64_t c = offset % kBlockBytes;
  // A read that is large or crosses a block border bypasses the cache. With offset 65530 and count
  // 10, c + count is 65540, more than one block, so it goes to the disk.
  if (count > 4096 || c + count > kBlockBytes) return disk_read(offset, buffer, count);
  const uint64_t start = offset - c;
  {
    std::lock_guard lock(blocks_mutex_);
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const Block& b) { return b.start == start; });
    if (it != blocks_.end()) {
      // A hit moves the block to the front, which keeps the list in order of last use; the oldest
      // is dropped from the back.
      Block block = std::move(*it);
      blocks_.erase(it);
      // valid can be less than the block's size when the disk read came up short; bytes beyond it
      // are never handed out.
      const size_t n = block.valid > c ? std::min<size_t>(count, block.valid - c) : 0;
      std::memcpy(buffer, block.bytes.data() + c, n);
      blocks_.push_front(std::move(block));
      return n;
    }
  }
  // The last block ends with the file: in a 70000-byte file the second block has 4464 bytes. The
  // disk read runs without blocks_mutex_, so other readers can use the cache meanwhile.
  Block block{start, std::vector<char>(std::min<uint64_t>(size_ - start, kBlockBytes)), 0};
  auto got = disk_read(start, block.bytes.data(), block.bytes.size());
  if (!got) return std::unexpected(got.error());
  block.valid = *got;
  const size_t n = block.valid > c ? std::min<size_t>(count, block.valid - c) : 0;
  std::memcpy(buffer, block.bytes.data() + c, n);
  std::lock_guard lock(blocks_mutex_);
  // Another thread may have loaded the same block during the read; removing its entry keeps one
  // block per start.
  std::erase_if(blocks_, [&](const Block& b) { return b.start == start; });
  blocks_.push_front(std::move(block));
  while (blocks_.size() > kMaxBlocks) blocks_.pop_back();
  return n;
}

Io<size_t> LocalFileSource::disk_read(uint64_t offset, char* buffer, size_t count) const {
  auto counted = [&](Io<size_t> got) {
    if (got) disk_bytes_ += *got;
    return got;
  };
  {
    // Held during the read, so move_reads cannot replace the redirected descriptor while it is in
    // use.
    std::shared_lock lock(redirect_lock_);
    if (redirect_) return counted(pread_full(redirect_, offset, buffer, count));
  }
  FileHandle handle;
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      handle = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!handle) {
    // The increment reserves a slot before opening, so concurrent readers cannot exceed the limit
    // together. With 12 slots taken it returns 12, the slot is given back and the read shares
    // handle_.
    if (opened_.fetch_add(1) >= kMaxExtraHandles) {
      opened_.fetch_sub(1);
      return counted(pread_full(handle_, offset, buffer, count));
    }
    auto extra = open_shared_read(path_);
    if (!extra) return counted(pread_full(handle_, offset, buffer, count));
    auto mine = stat_of(handle_);
    auto theirs = stat_of(*extra);
    // A path that now names another file must not serve reads of the original.
    if (!mine || !theirs || !same_file_state(*mine, *theirs))
      return counted(pread_full(handle_, offset, buffer, count));
    handle = std::move(*extra);
  }
  auto got = pread_full(handle, offset, buffer, count);
  // Locked only after the read, so readers do not wait for each other's disk access. The
  // descriptor returns to the pool even when the read failed.
  std::lock_guard lock(pool_mutex_);
  pool_.push_back(std::move(handle));
  return counted(std::move(got));
}

std::optional<uint64_t> LocalFileSource::modified_ticks() const {
  auto info = stat_of(handle_);
  if (!info) return std::nullopt;
  // 128-bit arithmetic keeps the conversion to nanoseconds from overflowing. The constant shifts
  // the epoch from 1970 to 1601: one second after the start of 1970 becomes 116444736010000000
  // ticks. Earlier than 1601 is negative and reported as absent.
  const i128 ns = static_cast<i128>(info->st_mtim.tv_sec) * 1000000000 + info->st_mtim.tv_nsec;
  const i128 ticks = ns / 100 + static_cast<i128>(116444736000000000ULL);
  if (ticks < 0) return std::nullopt;
  return static_cast<uint64_t>(ticks);
}

Io<SourceFingerprint> LocalFileSource::fingerprint() const {
  auto info = stat_of(handle_);
  if (!info) return std::unexpected(info.error());
  SourceFingerprint print;
  print.size = static_cast<uint64_t>(info->st_size);
  // A time before 1970 would wrap in the unsigned type, so modified_ns then keeps its default.
  if (info->st_mtim.tv_sec >= 0)
    print.modified_ns = static_cast<u128>(info->st_mtim.tv_sec) * 1000000000 +
                        static_cast<u128>(info->st_mtim.tv_nsec);
  return print;
}

// Deletes nothing yet: the file stays until this source is destroyed. The two locks are taken one
// after the other, never nested.
void LocalFileSource::remove_file(const std::filesystem::path& path) {
  {
    std::lock_guard lock(in_use_mutex);
    in_use_paths().push_back(path);
  }
  std::lock_guard lock(doomed_mutex_);
  doomed_.push_back(path);
}

bool LocalFileSource::in_use(const std::filesystem::path& path) {
  std::lock_guard lock(in_use_mutex);
  auto& paths = in_use_paths();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// An empty optional means the kernel cannot copy between these files and nothing was written, so
// the caller must copy another way. A number is the bytes copied, which can be less than count if
// the file ends early.
Io<std::optional<size_t>> LocalFileSource::copy_into(uint64_t offset, size_t count, int out_fd,
                                                     uint64_t at) const {
  if (offset >= size_ || count == 0) return std::optional<size_t>{0};
  count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
  std::shared_lock lock(redirect_lock_);
  const int in_fd = redirect_ ? redirect_.fd() : handle_.fd();
  auto in = static_cast<off_t>(offset);
  auto out = static_cast<off_t>(at);
  size_t done = 0;
  while (done < count) {
    // The kernel advances in and out itself, so a retry or a further round continues where the
    // last one stopped.
    const ssize_t got = ::copy_file_range(in_fd, &in, out_fd, &out, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // File systems and kernels that cannot copy between these two files.
      if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                        errno == EOPNOTSUPP || errno == EBADF))
        return std::optional<size_t>{};
      // Once some bytes are copied, even an unsupported-copy error is a real failure, since the
      // output is already partly written.
      return std::unexpected(IoError::last());
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  disk_bytes_ += done;
  return std::optional<size_t>{done};
}

// Only the size is compared. Cached blocks stay in use after the switch, so the new file must hold
// the same bytes at the same offsets.
Io<void> LocalFileSource::move_reads(const std::filesystem::path& path) {
  auto handle = open_shared_read(path);
  if (!handle) return std::unexpected(handle.error());
  auto info = stat_of(*handle);
  if (!info) return std::unexpected(info.error());
  if (static_cast<uint64_t>(info->st_size) != size_)
    return io_fail("the copy is not the same size");
  std::unique_lock lock(redirect_lock_);
  redirect_ = std::move(*handle);
  return {};
}

}  // namespace uvo::large
