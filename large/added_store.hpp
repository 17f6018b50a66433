#pragma once
// AddedStore: every byte an edit brings into a document, appended once and never changed. With a
// journal the bytes also go to "added.bin" in the session folder and only the latest stay in
// memory, within the session's share of the memory budget; without one it is memory only.
// Positioned whole-buffer reads and writes shared with the journal live here too.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "large/io.hpp"
#include "large/rw_lock.hpp"

namespace uvo::large {

// An owned file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Opens for reading and writing, created when missing and cut to 0 when present.
Io<FileHandle> create_truncated(const std::filesystem::path& path);
Io<FileHandle> open_read_write(const std::filesystem::path& path);
Io<FileHandle> open_read_only(const std::filesystem::path& path);
Io<void> flush_to_disk(const FileHandle& file);

Io<void> write_all_at(const FileHandle& file, std::string_view bytes, uint64_t offset);
// Fewer than count bytes only at the end of the file.
Io<size_t> read_full_at(const FileHandle& file, uint64_t offset, char* buffer, size_t count);

// "<seconds>-<hex of nanoseconds xor pid>-<counter>".
std::string session_folder_name();

class AddedStore {
 public:
  static constexpr uint64_t kDefaultCacheLimit = 67108864;

  // Memory only: every byte stays cached.
  AddedStore() = default;
  // Backed by an open added.bin that starts empty.
  explicit AddedStore(FileHandle file) : file_(std::move(file)), cache_limit_(kDefaultCacheLimit) {}
  // Over an existing added.bin of length bytes whose last bytes are tail (crash recovery).
  AddedStore(FileHandle file, uint64_t length, std::string tail)
      : file_(std::move(file)),
        cache_(std::move(tail)),
        total_(length),
        cache_start_(length - cache_.size()),
        cache_limit_(kDefaultCacheLimit) {}

  // Offset of the first appended byte. A failed write changes nothing.
  Io<uint64_t> append(std::string_view bytes);
  Io<size_t> read(uint64_t offset, char* buffer, size_t count) const;
  void set_cache_limit(uint64_t limit);
  // Line feeds in [offset, offset + length), clamped to the store.
  Io<uint64_t> count_line_breaks(uint64_t offset, uint64_t length) const;
  // Flushes added.bin to disk when there is one.
  Io<void> flush() const;

  uint64_t total_length() const;
  uint64_t cache_start() const;
  uint64_t cache_bytes() const;
  uint64_t cache_limit() const;
  bool has_file() const { return static_cast<bool>(file_); }

 private:
  Io<size_t> read_locked(uint64_t offset, char* buffer, size_t count) const;
  void trim_locked(uint64_t limit, bool release);

  mutable WriterFirstLock lock_;
  FileHandle file_;
  std::string cache_;
  uint64_t total_ = 0;
  uint64_t cache_start_ = 0;
  uint64_t cache_limit_ = UINT64_MAX;
};

}  // namespace uvo::large
