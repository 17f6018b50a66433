#include "core/regex/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uvo {
namespace {

std::vector<RegexSpan> all(const Regex& re, std::string_view subject) {
  RegexScratch scratch(re);
  std::vector<RegexSpan> out;
  for_each_match(re, subject, scratch, [&](RegexSpan s) {
    out.push_back(s);
    return true;
  });
  return out;
}

Regex must(std::string_view pattern, RegexOptions options = {}) {
  auto re = Regex::compile(pattern, options);
  EXPECT_TRUE(re) << pattern << ": " << (re ? "" : re.error());
  return std::move(*re);
}

TEST(Regex, LiteralPathAgreesWithEngine) {
  struct Case {
    std::string pattern, subject;
    WordRule words;
  };
  const std::vector<Case> cases = {
      {"a.b", "a.b axb a.b", WordRule::None}, {"b", "abcb", WordRule::None},
      {"aa", "aaaaa", WordRule::None},        {"foo", "foo foobar _foo foo.", WordRule::Isolated},
      {"-x", "a-x -x", WordRule::Isolated},   {"-x", "a-x -x", WordRule::Boundary},
      {"é", "café é ée", WordRule::Isolated}, {"", "ab", WordRule::None},
      {"(", "f(x) (", WordRule::None},
  };
  for (const auto& c : cases) {
    RegexOptions literal{.literal = true, .words = c.words};
    Regex fast = must(c.pattern, literal);
    EXPECT_TRUE(fast.uses_literal_path());
    // The same literal as an escaped expression goes through the engine.
    Regex slow = must(regex_escape(c.pattern), {.words = c.words});
    EXPECT_FALSE(slow.uses_literal_path());
    EXPECT_EQ(all(fast, c.subject), all(slow, c.subject)) << c.pattern << " in " << c.subject;
  }
}

TEST(Regex, MatchesAsExpected) {
  struct Case {
    std::string pattern;
    RegexOptions options;
    std::string subject;
    std::vector<RegexSpan> spans;
  };
  const std::vector<Case> cases = {
      {"a.b", {.literal = true}, "axb a.b", {{4, 7}}},
      {"ÄB", {.caseless = true}, "äb", {{0, 3}}},
      {"ß", {.caseless = true}, "SS", {}},  // one character folds to one character
      {"foo", {.words = WordRule::Isolated}, "foo. foobar foo_", {{0, 3}}},
      {"foo$", {}, "foo\r\n", {{0, 3}}},
      {"foo$", {}, "foo\n", {{0, 3}}},
      {"^b", {.multiline = true}, "a\nb\r\nb", {{2, 3}, {5, 6}}},
      {"x*", {}, "é", {{0, 0}, {2, 2}}},  // never inside the two bytes of é
      {"a*", {}, "baab", {{0, 0}, {1, 3}, {4, 4}}},
      {"\\w+", {}, "日本 ok", {{0, 6}, {7, 9}}},
  };
  for (const auto& c : cases) {
    Regex re = must(c.pattern, c.options);
    EXPECT_EQ(all(re, c.subject), c.spans) << c.pattern << " in " << c.subject;
  }
}

TEST(Regex, RefusesWithTheEngineDescription) {
  auto open = Regex::compile("(");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "missing closing parenthesis at offset 1");
  auto nested = Regex::compile(std::string(251, '(') + std::string(251, ')'));
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find("parentheses are too deeply nested"), std::string::npos);
  EXPECT_TRUE(Regex::compile(std::string(250, '(') + std::string(250, ')')));
  auto big = Regex::compile("a{1000}{1000}", {.limits = {.compiled_bytes = 1000}});
  EXPECT_FALSE(big);
  // A runaway pattern is cut off by the match limit instead of running for ever.
  Regex runaway = must("(a+)+$", {.limits = {.match = 10000}});
  EXPECT_TRUE(all(runaway, std::string(40, 'a') + "b").empty());
}

TEST(Regex, GroupsAndInvalidUtf) {
  Regex re = must("(?<first>\\w+)-(\\w+)?");
  RegexScratch scratch(re);
  auto m = re.find("ab-", 0, scratch);
  ASSERT_TRUE(m);
  EXPECT_EQ(re.group(scratch, 1), (RegexSpan{0, 2}));
  EXPECT_FALSE(re.group(scratch, 2));
  EXPECT_EQ(re.group_number("first"), 1);
  EXPECT_EQ(re.group_number("none"), -1);

  Regex tolerant = must("b", {.invalid_utf = true});
  RegexScratch s2(tolerant);
  EXPECT_EQ(tolerant.find("a\xff"
                          "b",
                          0, s2),
            (RegexSpan{2, 3}));
}

}  // namespace
}  // namespace uvo
