#pragma once
// The result types of the engine's reads: a value or an I/O error, and lookups that may also be
// absent (the index has not seen that far yet).

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/io_error.hpp"

namespace uvo::large {

// 128-bit integers for nanosecond times (the compiler's extension, named once).
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

template <class T>
using Io = std::expected<T, IoError>;

// A lookup: a value, absent (nullopt), or an I/O error.
template <class T>
using Lookup = std::expected<std::optional<T>, IoError>;

inline std::unexpected<IoError> io_fail(std::string text) {
  return std::unexpected(IoError::with_text(std::move(text)));
}

// a + b, held at the largest u64 instead of wrapping: sums that feed limits must never wrap.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace uvo::large
