/*
 * Implements positioned file access and, on top of it, an append-only byte store. The store's
 * bytes [0, total_) split at cache_start_: earlier ones are only in the file, later ones are in
 * cache_, so cache_start_ + cache_.size() equals total_. Appending writes the file first and
 * memory second, trimming moves the split forward, and reading joins both sides. Appends and limit
 * changes hold the lock exclusively; reads, counts and flushes share it.
 */
#include "large/added_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace uvo::large {

// Closes the descriptor held so far, then leaves the other handle at -1 so that its destructor
// closes nothing. Without the self check, assigning a handle to itself would close and lose its
// descriptor.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  close();
}

// Resetting to -1 makes a second call, or the destructor after an explicit close, do nothing; the
// number may by then belong to another open file.
void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// O_CLOEXEC keeps the descriptor from leaking into programs the process starts. The mode matters
// only when the file is created.
Io<FileHandle> open_with(const std::filesystem::path& path, int flags) {
  // Journals, typed bytes and caches are the application's own: private to the user.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::last());
  return FileHandle(fd);
}

}  // namespace

Io<FileHandle> create_truncated(const std::filesystem::path& path) {
  return open_with(path, O_RDWR | O_CREAT | O_TRUNC);
}
Io<FileHandle> open_read_write(const std::filesystem::path& path) {
  return open_with(path, O_RDWR);
}
Io<FileHandle> open_read_only(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY);
}

Io<void> flush_to_disk(const FileHandle& file) {
  if (::fsync(file.fd()) != 0) return std::unexpected(IoError::last());
  return {};
}

// pwrite may take only part of the bytes, so the loop advances both the view and the offset until
// nothing is left. After an error, a leading part may already be in the file.
Io<void> write_all_at(const FileHandle& file, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // A write that takes nothing would repeat forever, so it counts as a failure.
    if (n == 0) return io_fail("could not write the whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// A short pread is continued, an interrupted one is repeated, and only the end of the file stops
// early. That is not an error here: callers compare the result with count.
Io<size_t> read_full_at(const FileHandle& file, uint64_t offset, char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(file.fd(), buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The counter separates calls within one process even at the same instant, and the process id
// helps to separate processes. At 5 seconds and 16 nanoseconds, process 1 gets "5-11-0" first, as
// 16 xor 1 is 17, hex 11. A clock before 1970 counts as zero.
std::string session_folder_name() {
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seconds = now.tv_sec < 0 ? 0 : static_cast<uint64_t>(now.tv_sec);
  uint32_t nanos = now.tv_sec < 0 ? 0 : static_cast<uint32_t>(now.tv_nsec);
  uint32_t mixed = nanos ^ static_cast<uint32_t>(::getpid());
  return fmt::format("{}-{:x}-{}", seconds, mixed, counter.fetch_add(1));
}

Io<uint64_t> AddedStore::append(std::string_view bytes) {
  std::unique_lock lock(lock_);
  // The file comes first because a failed write then leaves total_ and cache_ untouched; the next
  // append starts at the same offset and overwrites any partial bytes.
  if (file_) {
    if (auto written = write_all_at(file_, bytes, total_); !written)
      return std::unexpected(written.error());
  }
  cache_.append(bytes);
  const uint64_t offset = total_;
  total_ += bytes.size();
  // Without a file the cache is the only copy, so it is not trimmed.
  if (file_ && cache_.size() > cache_limit_) trim_locked(cache_limit_, false);
  return offset;
}

// Needs the exclusive lock, a file and a cache larger than limit, or drop would wrap below zero.
// It keeps half the limit so that the costly move to the front is not repeated on every append:
// with limit 100 and 101 cached bytes, 50 stay and cache_start_ grows by 51.
void AddedStore::trim_locked(uint64_t limit, bool release) {
  const uint64_t keep = limit / 2;
  const uint64_t drop = cache_.size() - keep;
  cache_.erase(0, drop);
  // Appending keeps the capacity, since the cache will grow again; lowering the limit is meant to
  // hand memory back.
  if (release) {
    if (limit < 2)
      std::string().swap(cache_);
    else
      cache_.shrink_to_fit();
  }
  cache_start_ += drop;
}

// A memory-only store ignores the limit. Raising it does not load earlier bytes back from the
// file.
void AddedStore::set_cache_limit(uint64_t limit) {
  std::unique_lock lock(lock_);
  if (!file_) return;
  cache_limit_ = limit;
  if (cache_.size() > limit) trim_locked(limit, true);
}

Io<size_t> AddedStore::read(uint64_t offset, char* buffer, size_t count) const {
  std::shared_lock lock(lock_);
  return read_locked(offset, buffer, count);
}

// Takes no lock itself, because count_line_breaks calls it while already holding one. The range is
// clamped to total_, and an offset at or past the end gives 0.
Io<size_t> AddedStore::read_locked(uint64_t offset, char* buffer, size_t count) const {
  const uint64_t end = std::min(total_, saturating_add(offset, count));
  if (offset >= end) return 0;
  uint64_t at = offset;
  // With cache_start_ 51 and total_ 101, reading 20 bytes at 40 takes 11 from the file and the
  // other 9 from the start of the cache.
  if (at < cache_start_) {
    const uint64_t before = std::min(end, cache_start_) - at;
    if (!file_) return io_fail("added bytes are not cached");
    auto got = read_full_at(file_, at, buffer, before);
    if (!got) return std::unexpected(got.error());
    // total_ counts only bytes already written, so a shorter file is an error rather than an end.
    if (*got < before) return io_fail("added.bin is short");
    at += before;
  }
  if (at < end) std::memcpy(buffer + (at - offset), cache_.data() + (at - cache_start_), end - at);
  return end - offset;
}

// Cached bytes are counted in place, which is sound because the shared lock keeps appends and
// trims from moving them. Earlier bytes pass through a window allocated only when needed, and each
// such part stops at cache_start_, so the next round continues in memory.
Io<uint64_t> AddedStore::count_line_breaks(uint64_t offset, uint64_t length) const {
  std::shared_lock lock(lock_);
  const uint64_t end = std::min(total_, saturating_add(offset, length));
  uint64_t count = 0;
  std::unique_ptr<char[]> window;
  for (uint64_t at = offset; at < end;) {
    const uint64_t n = std::min<uint64_t>(end - at, 1048576);
    const char* data;
    if (at >= cache_start_) {
      data = cache_.data() + (at - cache_start_);
    } else {
      if (!window) window = std::make_unique_for_overwrite<char[]>(1048576);
      const uint64_t part = std::min(n, cache_start_ - at);
      auto got = read_locked(at, window.get(), part);
      if (!got) return std::unexpected(got.error());
      data = window.get();
      count += static_cast<uint64_t>(std::count(data, data + part, '\n'));
      at += part;
      continue;
    }
    count += static_cast<uint64_t>(std::count(data, data + n, '\n'));
    at += n;
  }
  return count;
}

// Succeeds at once for a memory-only store. The shared lock lets other readers go on during the
// flush while appends wait.
Io<void> AddedStore::flush() const {
  std::shared_lock lock(lock_);
  if (!file_) return {};
  return flush_to_disk(file_);
}

// This and the getters below lock separately, so values from two calls may straddle an append.
uint64_t AddedStore::total_length() const {
  std::shared_lock lock(lock_);
  return total_;
}
uint64_t AddedStore::cache_start() const {
  std::shared_lock lock(lock_);
  return cache_start_;
}
uint64_t AddedStore::cache_bytes() const {
  std::shared_lock lock(lock_);
  return cache_.size();
}
uint64_t AddedStore::cache_limit() const {
  std::shared_lock lock(lock_);
  return cache_limit_;
}

}  // namespace uvo::large
