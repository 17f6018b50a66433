/*
 * Forwards fingerprints to the shared function and turns 1601-based ticks into 1970-based
 * nanoseconds.
 */
#include "large/file_stamp.hpp"

namespace uvo::large {

Io<Fingerprint> take_fingerprint(const std::filesystem::path& path) {
  return file_fingerprint(path);
}

std::optional<u128> modified_nanoseconds(std::optional<uint64_t> ticks) {
  if (!ticks || *ticks < kUnixEpochTicks) return std::nullopt;
  // Widened first, because ticks times 100 can overflow 64 bits.
  return static_cast<u128>(*ticks - kUnixEpochTicks) * 100;
}

}  // namespace uvo::large
