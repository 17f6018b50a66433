/*
 * Runs percent_decode over complete, broken and cut-off escapes.
 */
#include "core/text/percent.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string value, decoded;
  };
  // In "%%41" the first "%" has no digits after it and is kept, then "%41" becomes "A". The "%00x"
  // row needs an explicit length.
  const Case cases[] = {
      {"%7B%7d", "{}"},   {"%E2%82%AC", "\u20AC"}, {"%FF", "\xFF"}, {"50%", "50%"},
      {"%4", "%4"},       {"%zz", "%zz"},           {"a%2", "a%2"},  {"%%41", "%A"},
      {"%00x", std::string("\0x", 2)}, {"a+b%2Fc", "a+b/c"},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.value), c.decoded) << c.value;
}

}  // namespace
}  // namespace uvo
