/*
 * Opens a file once, chains a CRC-32 over blocks at evenly spaced offsets, and adds the size and
 * time. Everything after the open uses the same descriptor, so a rename of the path midway cannot
 * mix two files.
 */
#include "large/fingerprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>

namespace uvo {
namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kSamples = 17;

std::optional<uint64_t> file_time_ticks(const struct timespec& t) {
  // Seconds since 1601 must stay non-negative and fit the 64-bit tick count.
  constexpr int64_t kEpochSeconds = 11644473600LL;
  if (t.tv_sec < -kEpochSeconds) return std::nullopt;
  uint64_t secs = static_cast<uint64_t>(t.tv_sec + kEpochSeconds);
  // The bound leaves room for the up to 9,999,999 ticks that the nanoseconds add.
  if (secs > (UINT64_MAX - 9999999) / 10000000) return std::nullopt;
  return secs * 10000000 + static_cast<uint64_t>(t.tv_nsec) / 100;
}

}  // namespace

std::expected<Fingerprint, IoError> file_fingerprint(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::last());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::with_text("not a regular file"));

  uint64_t size = static_cast<uint64_t>(st.st_size);
  // With a span of 0 the samples all start at offset 0, so a 3-byte file is hashed 17 times over.
  uint64_t span = size < kBlock ? 0 : size - kBlock;
  std::array<unsigned char, kBlock> buf{};
  uLong crc = crc32(0L, Z_NULL, 0);
  // For 20,096 bytes the span is 16,000 and the offsets are 0, 1000, ... 16,000; the last block
  // ends exactly at the end of the file.
  for (uint64_t i = 0; i < kSamples; ++i) {
    // floor(i * span / 16) without the product overflowing.
    uint64_t offset = i * (span / 16) + i * (span % 16) / 16;
    uint64_t got = 0;
    // pread may return less than asked, so it repeats until the block is full or the file ends.
    while (got < kBlock) {
      ssize_t n = ::pread(fd, buf.data() + got, kBlock - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
    // Only the bytes just read count; the rest of buf may hold an earlier block.
    crc = crc32(crc, buf.data(), static_cast<uInt>(got));
  }

  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  Fingerprint fp;
  fp.size = static_cast<uint64_t>(st.st_size);
  fp.modified = file_time_ticks(st.st_mtim);
  fp.samples = static_cast<uint32_t>(crc);
  return fp;
}

}  // namespace uvo
