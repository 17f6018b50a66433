#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFFz", "a" + r + "z"},
      {"\xE2\x82", r},                      // truncated three-byte sequence: one replacement
      {"\xE2\x82z", r + "z"},
      {"\xED\xA0\x80", r + r + r},          // surrogate: each byte is its own bad part
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xC0\xAF", r + r},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace uvo
