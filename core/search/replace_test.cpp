/*
 * Runs patterns through replace_expression and replace_all together, first over a table of
 * patterns, replacements and expected texts, then for an expression that runs into its limits.
 */
#include "core/search/replace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uvo {
namespace {

TEST(ReplaceAll, FollowsThePatternAndReplacementRules) {
  struct Case {
    FindPattern pattern;
    std::string text, replacement, result;
    uint64_t count;
  };
  // Some rows pin down edges: `\w+$` matches before "\r\n" and leaves both bytes in place, and
  // `x*` finds three empty matches in "aé", around the letters but never between the two bytes of
  // "é".
  const std::vector<Case> cases = {
      {{"a.b", false, true, false}, "axb a.b", "$1", "axb $1", 1},
      {{"(\\w+)-(\\w+)", true, true, false}, "a-b", "$2-$1", "b-a", 1},
      {{"(\\w+)-(\\w+)", true, true, false}, "a-b", "$$", "$", 1},
      {{"(\\w+)-(\\w+)", true, true, false}, "a-b", "${1}x", "ax", 1},
      {{"(\\w+)-(\\w+)", true, true, false}, "a-b", "$1x", "", 1},  // no group named 1x
      {{"(?<k>\\w)=(\\d)?", true, true, false}, "a=", "[$k|$2|${k}]", "[a||a]", 1},
      {{"x", true, true, false}, "x", "$ ${ $", "$ ${ $", 1},
      {{"foo", false, true, true}, "foo foobar", "X", "X foobar", 1},
      {{"-x", false, true, true}, "a-x -x", "Y", "aY -x", 1},
      {{"ÄB", false, false, false}, "äb", "c", "c", 1},
      {{"\\w+$", true, true, false}, "one\r\ntwo\nthree", "W", "W\r\nW\nW", 3},
      {{"^", true, true, false}, "a\nb", ">", ">a\n>b", 2},
      {{"\\s+", true, true, false}, "a\n  b", " ", "a b", 1},
      {{"x*", true, true, false}, "aé", "-", "-a-é-", 3},
  };
  for (const auto& c : cases) {
    auto re = replace_expression(c.pattern);
    ASSERT_TRUE(re) << c.pattern.pattern;
    // References are resolved only for a regex, so the first row's "$1" comes out as written.
    bool expand = c.pattern.regex && c.replacement.find('$') != std::string::npos;
    auto [text, count, limit_hit] = replace_all(*re, c.text, c.replacement, expand);
    EXPECT_EQ(text, c.result) << c.pattern.pattern << " / " << c.replacement;
    EXPECT_EQ(count, c.count) << c.pattern.pattern;
    EXPECT_FALSE(limit_hit);
  }
  EXPECT_FALSE(replace_expression({"(", true, true, false}));
}

TEST(ReplaceAll, AnExpressionAtItsLimitGivesNoText) {
  auto re = replace_expression({"x|(a+)+$", true, true, false});
  ASSERT_TRUE(re);
  // The first match is found; the runaway on the second line stops the search.
  auto replaced = replace_all(*re, "x\n" + std::string(40, 'a') + "b\nx", "y", false);
  // Although "x" on the first line was already replaced, the partial text is dropped, so that
  // nobody can take it for the whole.
  EXPECT_TRUE(replaced.limit_hit);
  EXPECT_EQ(replaced.text, "");
  // The same expression on a short line fails after a few tries and stays within the limits.
  EXPECT_FALSE(replace_all(*re, "x\nab\nx", "y", false).limit_hit);
}

}  // namespace
}  // namespace uvo
