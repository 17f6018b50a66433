#pragma once
// Reading what server commands print: decimal counts and sizes, and text taken line by line.

#include <cstdint>
#include <optional>
#include <string_view>

namespace uvo {

// An unsigned decimal number that fits in 64 bits, one "+" allowed before it; nothing else.
inline std::optional<uint64_t> read_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Each line of the text without its line feed and one carriage return before it.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
  }
}

}  // namespace uvo
