#pragma once
// A file's fingerprint: its size, last-write time and a CRC-32 of 17 blocks of 4 KiB spread
// evenly over it. Cheap whatever the file's size (at most 17 small reads), and strong enough to
// tell that another program changed the file since it was read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/io_error.hpp"

namespace uvo {

// A file identity as two 64-bit halves (the 128-bit number low + (high << 64)).
struct FileIdentity {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Fingerprint {
  std::optional<FileIdentity> identity;  // file_fingerprint leaves it absent
  uint64_t size = 0;
  // Last-write time in 100-nanosecond ticks since 1601-01-01 00:00 UTC.
  std::optional<uint64_t> modified;
  uint32_t samples = 0;  // CRC-32 (zlib's) over the sampled blocks in order

  // All four fields equal; an absent field equals only an absent one.
  bool operator==(const Fingerprint&) const = default;
};

// Ticks between 1601-01-01 and 1970-01-01.
inline constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

// The fingerprint of a regular file. The file is opened without blocking (a FIFO or a device is
// refused with "not a regular file", a folder with the system's "Is a directory"); a missing file
// fails with ENOENT (io_is_not_found). Size and time come from the open file after sampling.
std::expected<Fingerprint, IoError> file_fingerprint(const std::filesystem::path& path);

}  // namespace uvo
