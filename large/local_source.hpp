#pragma once
// LocalFileSource: the ByteSource of an original file on a local disk. Small reads come from a
// cache of the 16 most recently used 64 KiB blocks; concurrent readers get extra descriptors of
// their own (at most 12), so parallel search workers do not wait for one another.

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "large/added_store.hpp"
#include "large/byte_source.hpp"

namespace uvo::large {

class LocalFileSource final : public ByteSource {
 public:
  static constexpr uint64_t kBlockBytes = 65536;
  static constexpr size_t kMaxBlocks = 16;
  static constexpr int kMaxExtraHandles = 12;

  static Io<std::shared_ptr<LocalFileSource>> open(const std::filesystem::path& path);
  ~LocalFileSource() override;

  uint64_t len() const override { return size_; }
  Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override;
  Io<SourceFingerprint> fingerprint() const override;
  void remove_file(const std::filesystem::path& path) override;
  Io<void> move_reads(const std::filesystem::path& path) override;
  Io<std::optional<size_t>> copy_into(uint64_t offset, size_t count, int out_fd,
                                      uint64_t at) const override;

  // Last-write time of the open file in 100-ns ticks since 1601, absent when unreadable.
  std::optional<uint64_t> modified_ticks() const;
  const std::filesystem::path& path() const { return path_; }
  // Whether a live source registered path with remove_file (save leftovers must stay).
  static bool in_use(const std::filesystem::path& path);
  // Bytes read from the disk since opening (benchmarks check what an opening reads).
  uint64_t bytes_from_disk() const { return disk_bytes_.load(); }

 private:
  struct Block {
    uint64_t start = 0;
    std::vector<char> bytes;
    size_t valid = 0;
  };
  LocalFileSource(std::filesystem::path path, FileHandle handle, uint64_t size)
      : path_(std::move(path)), handle_(std::move(handle)), size_(size) {}
  Io<size_t> disk_read(uint64_t offset, char* buffer, size_t count) const;

  std::filesystem::path path_;
  FileHandle handle_;
  uint64_t size_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<FileHandle> pool_;
  mutable std::atomic<int> opened_{0};
  mutable std::mutex blocks_mutex_;
  mutable std::deque<Block> blocks_;
  mutable WriterFirstLock redirect_lock_;
  FileHandle redirect_;
  std::mutex doomed_mutex_;
  std::vector<std::filesystem::path> doomed_;
  mutable std::atomic<uint64_t> disk_bytes_{0};
};

}  // namespace uvo::large
