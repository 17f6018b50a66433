#pragma once
// The file fingerprint as the engine uses it: one type and one call, so that the project's shared
// fingerprint replaces this stand-in by changing these lines only.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "large/byte_source.hpp"

namespace uvo::large {

struct FileIdentity {
  uint64_t low = 0;
  uint64_t high = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Fingerprint {
  std::optional<FileIdentity> identity;
  uint64_t size = 0;
  std::optional<uint64_t> modified;  // 100-ns ticks since 1601-01-01 UTC
  uint32_t samples = 0;
  bool operator==(const Fingerprint&) const = default;
};

inline constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

Io<Fingerprint> take_fingerprint(const std::filesystem::path& path);

// Nanoseconds since 1970, absent for no time or a time before 1970.
std::optional<u128> modified_nanoseconds(std::optional<uint64_t> ticks);

}  // namespace uvo::large
