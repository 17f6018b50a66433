/*
 * Reads an unsigned decimal number, checking each step for overflow before taking it.
 */
#include "platform/decimal.hpp"

#include <limits>

namespace uvo {

std::optional<uint64_t> parse_u64(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // With d = 5 value may be up to 1844674407370955161, with d = 6 only ...160, so
    // 18446744073709551615 passes and ...616 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace uvo
