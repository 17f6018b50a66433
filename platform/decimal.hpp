#pragma once
// Unsigned decimal numbers in names the application writes (snapshot numbers, version times).

#include <cstdint>
#include <optional>
#include <string_view>

namespace uvo {

// Digits only, optionally after one "+", no larger than 2^64 - 1; else none.
std::optional<uint64_t> parse_u64(std::string_view digits);

}  // namespace uvo
