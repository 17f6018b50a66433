/*
 * Checks the regex wrapper through its public interface, mostly by turning a pattern and subject
 * into a list of byte spans and comparing lists. Expected spans come either from a second route to
 * the same answer, such as engine against literal search or checked against unchecked UTF-8, or
 * from values written out by hand. The remaining tests cover refused patterns, the limit note kept
 * in a scratch, and group lookup.
 */
#include "core/regex/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uvo {
namespace {

// The scratch is new on each call, so no limit note carries over. It is also dropped here: a
// search cut off by a limit looks like one that ran out of matches.
std::vector<RegexSpan> all(const Regex& re, std::string_view subject) {
  RegexScratch scratch(re);
  std::vector<RegexSpan> out;
  for_each_match(re, subject, scratch, [&](RegexSpan s) {
    out.push_back(s);
    return true;
  });
  return out;
}

// Only for patterns that compile, since the result is dereferenced whatever the expectation says.
// Tests of refusals call Regex::compile themselves.
Regex must(std::string_view pattern, RegexOptions options = {}) {
  auto re = Regex::compile(pattern, options);
  EXPECT_TRUE(re) << pattern << ": " << (re ? "" : re.error());
  return std::move(*re);
}

TEST(Regex, LiteralPathAgreesWithEngine) {
  struct Case {
    std::string pattern, subject;
    WordRule words;
    bool caseless = false;
  };
  // The search looks for "f", the rarest letter of "function". The first hit, at 40, lies in the
  // upper half of the third 16-byte block. The 17 f's at 48 to 64 are false candidates, and the
  // last match, {65, 73}, is found by the byte-wise tail loop.
  const std::string long_text =
      std::string(40, 'x') + "FuNcTiOn" + std::string(17, 'f') + "function";
  // The two "-x" rows differ only in the word rule: Isolated takes {4, 6}, as "a" precedes the
  // first dash, while Boundary takes {1, 3}, as it needs that "a".
  const std::vector<Case> cases = {
      {"a.b", "a.b axb a.b", WordRule::None},
      {"b", "abcb", WordRule::None},
      {"aa", "aaaaa", WordRule::None},
      {"foo", "foo foobar _foo foo.", WordRule::Isolated},
      {"-x", "a-x -x", WordRule::Isolated},
      {"-x", "a-x -x", WordRule::Boundary},
      {"é", "café é ée", WordRule::Isolated},
      {"", "ab", WordRule::None},
      {"(", "f(x) (", WordRule::None},
      // Caseless literals of ASCII letters without partners outside ASCII stay on the fast path.
      {"Function", "function FUNCTION fUnCtIoN funct FUNCTIONS", WordRule::None, true},
      {"function", long_text, WordRule::None, true},
      {"foo", "FOO foobar _Foo fOo. éfoo", WordRule::Isolated, true},
      {"a@b", "A@B a`b A@b", WordRule::None, true},
      {"x[1]", "X[1] x[1]x", WordRule::Boundary, true},
      {"12", "a12 12", WordRule::None, true},
      {"Zz", "z", WordRule::None, true},
  };
  for (const auto& c : cases) {
    RegexOptions literal{.literal = true, .caseless = c.caseless, .words = c.words};
    Regex fast = must(c.pattern, literal);
    EXPECT_TRUE(fast.uses_literal_path()) << c.pattern;
    // The same literal as an escaped expression goes through the engine.
    Regex slow = must(regex_escape(c.pattern), {.caseless = c.caseless, .words = c.words});
    EXPECT_FALSE(slow.uses_literal_path());
    EXPECT_EQ(all(fast, c.subject), all(slow, c.subject)) << c.pattern << " in " << c.subject;
  }
}

TEST(Regex, CaselessLiteralsWithPartnersOutsideAsciiUseTheEngine) {
  // "s" also matches U+017F LONG S and "k" U+212A KELVIN SIGN, which ASCII folding would miss.
  for (std::string pattern : {"ask", "Desk", "é"}) {
    Regex re = must(pattern, {.literal = true, .caseless = true});
    EXPECT_FALSE(re.uses_literal_path()) << pattern;
  }
  Regex ask = must("ask", {.literal = true, .caseless = true});
  // Spans count bytes: "a" takes 1, U+017F 2 and U+212A 3, hence {0, 6}.
  EXPECT_EQ(all(ask, "a\u017f\u212a ASK"), (std::vector<RegexSpan>{{0, 6}, {7, 10}}));
}

TEST(Regex, MatchesAsExpected) {
  struct Case {
    std::string pattern;
    RegexOptions options;
    std::string subject;
    std::vector<RegexSpan> spans;
  };
  // For "a*" in "baab", the empty match at 3 is dropped because {1, 3} ended there; the one at 4
  // stays.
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
  // The final "b" rules out a match even without a limit, so an empty list alone does not show
  // that the limit was reached; limit_hit() does.
  EXPECT_TRUE(all(runaway, std::string(40, 'a') + "b").empty());
}

TEST(Regex, NotesAHitLimitApartFromNoMatch) {
  Regex runaway = must("(a+)+$", {.limits = {.match = 10000}});
  RegexScratch scratch(runaway);
  // A plain "no match" leaves the note clear; running into the limit sets it until reset.
  EXPECT_FALSE(runaway.find("b", 0, scratch));
  EXPECT_FALSE(scratch.limit_hit());
  EXPECT_FALSE(runaway.find(std::string(40, 'a') + "b", 0, scratch, SubjectUtf8::Valid));
  EXPECT_TRUE(scratch.limit_hit());
  EXPECT_TRUE(runaway.find("aa", 0, scratch));
  // A later successful find leaves the note set.
  EXPECT_TRUE(scratch.limit_hit());
  scratch.reset_limit_hit();
  EXPECT_FALSE(scratch.limit_hit());
}

TEST(Regex, SkippingTheUtf8CheckFindsTheSame) {
  struct Case {
    std::string pattern;
    RegexOptions options;
    std::string subject;
  };
  const std::vector<Case> cases = {
      {"é", {.literal = true, .caseless = true}, "É é café"},
      {"\\bconst\\s+\\w+\\s*=", {}, "const a = 1; const  ü=2 constx = 3"},
      {"foo", {.literal = true, .words = WordRule::Isolated}, "foo éfoo foo_ foo"},
      {"x*", {}, "aé😀"},
  };
  for (const auto& c : cases) {
    Regex re = must(c.pattern, c.options);
    RegexScratch scratch(re);
    std::vector<RegexSpan> valid;
    for_each_match(
        re, c.subject, scratch,
        [&](RegexSpan s) {
          valid.push_back(s);
          return true;
        },
        SubjectUtf8::Valid);
    EXPECT_EQ(valid, all(re, c.subject)) << c.pattern;
    // Two empty lists would compare equal and prove nothing.
    EXPECT_FALSE(valid.empty()) << c.pattern;
  }
}

TEST(Regex, GroupsAndInvalidUtf) {
  Regex re = must("(?<first>\\w+)-(\\w+)?");
  RegexScratch scratch(re);
  auto m = re.find("ab-", 0, scratch);
  ASSERT_TRUE(m);
  EXPECT_EQ(re.group(scratch, 1), (RegexSpan{0, 2}));
  // The optional group took no part in the match, so it is absent rather than an empty span.
  EXPECT_FALSE(re.group(scratch, 2));
  EXPECT_EQ(re.group_number("first"), 1);
  EXPECT_EQ(re.group_number("none"), -1);

  Regex tolerant = must("b", {.invalid_utf = true});
  RegexScratch s2(tolerant);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  EXPECT_EQ(tolerant.find("a\xff"
                          "b",
                          0, s2),
            (RegexSpan{2, 3}));
}

}  // namespace
}  // namespace uvo
