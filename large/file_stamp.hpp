#pragma once
// The file fingerprint as the engine uses it: the project's shared fingerprint, and the
// nanosecond form the cache and the journal store.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "large/byte_source.hpp"
#include "large/fingerprint.hpp"

namespace uvo::large {

using uvo::FileIdentity;
using uvo::Fingerprint;
using uvo::kUnixEpochTicks;

Io<Fingerprint> take_fingerprint(const std::filesystem::path& path);

// Nanoseconds since 1970, absent for no time or a time before 1970.
std::optional<u128> modified_nanoseconds(std::optional<uint64_t> ticks);

}  // namespace uvo::large
