/*
 * Runs texts through a compiled query and a Replacer, then compares the output and the replacement
 * count with the expected ones. One test feeds each text whole and checks how templates expand;
 * the other cuts one text into chunks of 1 to 9 bytes and demands the result of the single-feed
 * run. Both go through one helper, which gathers the output of successive feeds in one string.
 */
#include "large/replace_template.hpp"

#include <gtest/gtest.h>

namespace uvo::large {
namespace {

std::string replace_in_chunks(const QueryDto& query, std::string_view text, std::string with,
                              size_t chunk, uint64_t window, uint64_t* count = nullptr) {
  auto compiled = compile_query(query, kRegexLongest);
  EXPECT_TRUE(compiled) << query.pattern;
  Replacer replacer(*compiled, window, std::move(with), query.regex);
  std::string out;
  size_t at = 0;
  // The body runs before the test, so an empty text still gets one feed, flagged as last. Five
  // bytes in chunks of 2 go in as 2, 2 and 1, with the flag on the third.
  do {
    const size_t n = std::min(chunk, text.size() - at);
    EXPECT_TRUE(replacer.feed(text.substr(at, n), at + n == text.size(), out));
    at += n;
  } while (at < text.size());
  if (count) *count = replacer.count();
  return out;
}

TEST(Replacer, TemplatesExpandGroupsAndKeepLiteralText) {
  // In "$1a" the name runs on to "1a", which is no group and expands to nothing; braces end it
  // early, so "${1}a" gives "aba". A literal query inserts "$1" as it stands.
  struct Case {
    bool regex;
    const char* pattern;
    const char* text;
    const char* with;
    const char* expected;
    uint64_t count;
  } cases[] = {
      {true, "(\\w+)=(\\w+)", "key=value a=b", "$2=$1", "value=key b=a", 2},
      {true, "(\\w+)=(\\w+)", "k=v", "$$5 ${1}0 $10 end$", "$5 k0  end$", 1},
      {true, "(\\w+)", "ab", "$1a|${1}a", "|aba", 1},
      {true, "(\\w+)", "ab", "[${}|${0}]", "[|ab]", 1},
      {true, "(?<word>\\w+)", "hi yo", "<${word}>", "<hi> <yo>", 2},
      {true, "(a)|(b)", "b", "[$1][$2]", "[][b]", 1},
      {true, "x", "axbx", "", "ab", 2},
      {false, "a", "a$1", "$1", "$1$1", 1},
  };
  for (const Case& c : cases) {
    QueryDto query{c.pattern, c.regex, true, false};
    uint64_t count = 0;
    EXPECT_EQ(replace_in_chunks(query, c.text, c.with, 1 << 20, kRegexLongest, &count), c.expected)
        << c.pattern << " / " << c.with;
    EXPECT_EQ(count, c.count) << c.pattern;
  }
}

// A seam between chunks is no line or word start: every chunking gives the whole text's result.
TEST(Replacer, ChunkSeamsChangeNothing) {
  const std::string text =
      "cat concat cat.\nxylophone axe\nx marks\r\nbobcat catalog ab ab\nxx\n\xC3\xA9x cat";
  const QueryDto queries[] = {
      {"^x", true, true, false},      {"\\bcat\\b", true, true, false}, {"cat", false, true, true},
      {"(?<=a)b", true, true, false}, {"x$", true, true, false},        {"\\Bx", true, true, false},
      {"CAT", false, false, false},
  };
  for (const QueryDto& query : queries) {
    uint64_t whole_count = 0;
    const std::string whole = replace_in_chunks(query, text, "#", text.size(), 16, &whole_count);
    // A query that matched nothing would agree with itself at every chunk size and prove nothing.
    EXPECT_NE(whole, text) << query.pattern;
    for (size_t chunk = 1; chunk <= 9; ++chunk) {
      uint64_t count = 0;
      EXPECT_EQ(replace_in_chunks(query, text, "#", chunk, 16, &count), whole)
          << query.pattern << " in chunks of " << chunk;
      EXPECT_EQ(count, whole_count) << query.pattern;
    }
  }
  // The spot checks that make the comparison mean something.
  EXPECT_EQ(replace_in_chunks({"cat", false, true, true}, "cat concat cat.", "dog", 2, 16),
            "dog concat dog.");
  EXPECT_EQ(replace_in_chunks({"^x", true, true, false}, "ax\nxb", "#", 1, 16), "ax\n#b");
}

}  // namespace
}  // namespace uvo::large
