#include "core/ai/text.hpp"

#include "core/compare/diff_options.hpp"

namespace uvo {

namespace {

// The scalar value starting at `at` and its length; {U+FFFD-like sentinel, 1} for a byte that
// does not start a well-formed sequence.
std::pair<char32_t, size_t> scalar_at(std::string_view s, size_t at) {
  auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return {0xFFFFFFFF, 1};
  char32_t c = b & (0x3F >> (len - 1));
  for (size_t i = 1; i < len; ++i) {
    auto n = static_cast<unsigned char>(s[at + i]);
    if ((n & 0xC0) != 0x80) return {0xFFFFFFFF, 1};
    c = (c << 6) | (n & 0x3F);
  }
  return {c, len};
}

// Length of the last scalar value of `s` when it is White_Space, else 0.
size_t trailing_space(std::string_view s) {
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    size_t at = s.size() - len;
    auto b = static_cast<unsigned char>(s[at]);
    if ((b & 0xC0) == 0x80) continue;
    auto [c, n] = scalar_at(s, at);
    return n == len && is_unicode_whitespace(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view text) {
  while (!text.empty()) {
    auto [c, n] = scalar_at(text, 0);
    if (!is_unicode_whitespace(c)) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_start(text);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

bool holds_unicode_space(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto [c, n] = scalar_at(text, at);
    if (is_unicode_whitespace(c)) return true;
    at += n;
  }
  return false;
}

std::string_view first_scalars(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t i = 0; i < count && at < text.size(); ++i) at += scalar_at(text, at).second;
  return text.substr(0, at);
}

}  // namespace uvo
