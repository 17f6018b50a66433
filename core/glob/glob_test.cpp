/*
 * Checks Glob and GlobSet through tables of pattern, candidate and expected answer, once with the
 * project options and once with options in the manner of git's ignore patterns. A last test covers
 * patterns that must not compile and how a set treats them.
 */
#include "core/glob/glob.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

// One table row: whether the pattern must match the whole candidate.
struct Case {
  const char* pattern;
  const char* candidate;
  bool matches;
};

// The rows cover each shape of alternative: "*.log" is a suffix, "pre*" a prefix, "" exact, and
// "*a*b*c" needs the general matcher.
TEST(Glob, ProjectOptionsTable) {
  const Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "dir/a.log", true},  // "*" crosses "/"
      {"*.log", "a.LOG", false},     // case-sensitive
      {"a?c", "a/c", true},          // "?" crosses "/"
      {"a?c", "abbc", false},
      {"?", "é", true},  // one character, not one byte
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[!abc]x", "dx", true},
      {"[^a]x", "bx", true},
      {"[a-c]", "d", false},
      {"[]a]", "]", true},
      {"{app,db}.php", "db.php", true},
      {"{app,db}.php", "web.php", false},
      {"config/{app,{d,e}b}.php", "config/eb.php", true},
      {"**/node_modules", "node_modules", true},
      {"**/node_modules", "a/b/node_modules", true},
      {"**/node_modules", "xnode_modules", false},
      {"src/**/x.php", "src/x.php", true},
      {"src/**/x.php", "src/a/b/x.php", true},
      {"logs/**", "logs/a/b", true},
      {"logs/**", "logs", false},
      {"src/*.php", "a.php", false},
      {"a\\b", "a\\b", true},  // "\" is an ordinary character
      {"a\\b", "a/b", false},
      {"a\\*", "a\\xyz", true},
      {"", "", true},
      {"", "a", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},
      {"*.min.js", "c.min.js", true},
      {"pre*", "prefix", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    // The message is evaluated only when the assertion fails, so error() is not called on a glob
    // that compiled.
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(c.candidate), c.matches) << c.pattern << " vs " << c.candidate;
  }
}

TEST(Glob, SeparatorAndEscapeOptions) {
  // All three options differ from the project defaults, so several patterns of the first table
  // give the opposite answer here, such as "*.log" against "dir/a.log".
  GlobOptions git{.literal_separator = true, .backslash_escape = true, .alternatives = false};
  const Case cases[] = {
      {"*.log", "dir/a.log", false},
      {"a?c", "a/c", false},
      {"a[/]c", "a/c", false},
      {"**/x", "a/b/x", true},
      {"a/**", "a/b/c", true},
      {"a**b", "a/b", false},  // not a whole component: an ordinary star
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"{a,b}", "{a,b}", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern, git);
    ASSERT_TRUE(g.has_value()) << c.pattern;
    // The message names the row, since all rows share this one line.
    EXPECT_EQ(g->matches(c.candidate), c.matches) << c.pattern << " vs " << c.candidate;
  }
}

TEST(Glob, ErrorsAndSets) {
  EXPECT_EQ(Glob::compile("a[b").error(), "unclosed character class; missing ']'");
  EXPECT_EQ(Glob::compile("{a,b").error(), "unclosed alternate group; missing '}'");
  // A range must run upwards; "z" to "a" is an error, not an empty class.
  EXPECT_FALSE(Glob::compile("[z-a]").has_value());
  // A final backslash is an error only when it is an escape; with the project options it is an
  // ordinary character.
  EXPECT_FALSE(Glob::compile("x\\", {.backslash_escape = true}).has_value());

  GlobSet set = build_glob_set({"[", "*.log", "node_modules"});
  EXPECT_EQ(set.size(), 2u);  // the bad pattern drops out, the others apply
  EXPECT_TRUE(set.matches("a.log"));
  EXPECT_TRUE(set.matches("node_modules"));
  EXPECT_FALSE(set.matches("src"));
  // No glob means no match, even for the empty text, whereas the empty pattern does match it.
  EXPECT_FALSE(build_glob_set({}).matches(""));
}

}  // namespace
}  // namespace uvo
