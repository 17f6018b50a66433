/*
 * Checks the line matcher, the excerpts cut from its spans and the file search that drives it,
 * mostly through tables of input and expected result. The matcher tests compile a pattern, run
 * single lines through spans() and compare the ranges of the excerpt, or walk a whole text by
 * candidate() and compare with matching line by line. The file tests write bytes to a temporary
 * file and collect what search_file reports, with tiny blocks and line limits so that the edges
 * are met by short inputs.
 */
#include "core/search/line_matcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/search/excerpt.hpp"
#include "core/search/file_search.hpp"

namespace uvo {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// For patterns that compile: the expectation does not leave the function, and the result is
// dereferenced next. The refused pattern below goes to search_line_matcher directly for that
// reason.
LineMatcher must(FindPattern p) {
  auto m = search_line_matcher(p);
  EXPECT_TRUE(m) << p.pattern;
  return std::move(*m);
}

// The ranges count UTF-16 units of the excerpt, not bytes of the line: in "😀x" the x is at byte 4
// but its range is {2, 3}.
Ranges ranges_of(const FindPattern& p, std::string_view line) {
  LineMatcher m = must(p);
  LineMatcher::Scratch s(m);
  return line_excerpt(line, m.spans(line, s)).ranges;
}

TEST(LineMatcher, FindsTheExpectedRanges) {
  struct Case {
    FindPattern pattern;
    std::string line;
    Ranges ranges;
  };
  // The three switches are regex, case_sensitive and whole_word, in that order.
  const std::vector<Case> cases = {
      {{"b", false, true, false}, "abc\r\n", {{1, 2}}},
      {{"a.b", false, true, false}, "axb a.b", {{4, 7}}},
      {{"a.b", true, true, false}, "axb a.b", {{0, 3}, {4, 7}}},
      {{"FOO", false, false, false}, "foo Foo", {{0, 3}, {4, 7}}},
      {{"FOO", false, true, false}, "foo Foo", {}},
      {{"GRÖSSE", false, false, false}, "größe grösse", {{6, 12}}},  // ß is no SS
      {{"Ärger", false, false, false}, "ärger", {{0, 5}}},
      {{"cat", false, true, true}, "cat. concat cat_ cat", {{0, 3}, {17, 20}}},
      {{"foo$", true, true, false}, "foo\r\n", {{0, 3}}},
      {{"foo$", true, true, false}, "foo\n", {{0, 3}}},
      {{"日本", false, true, false}, "今日本日本", {{1, 3}, {3, 5}}},
      {{"x", false, true, false}, "😀x😀x", {{2, 3}, {5, 6}}},
      {{"(", false, true, false}, "f(a) (", {{1, 2}, {5, 6}}},
      {{"\\s+", true, true, false}, "a\n", {}},  // the line break alone is never shown
      {{"", false, true, false}, "ab", {{0, 0}, {1, 1}, {2, 2}}},
      {{"\xEF\xBF\xBD", false, true, false},
       "a\xEF\xBF\xBD"
       "b",
       {{1, 2}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ranges_of(c.pattern, c.line), c.ranges) << c.pattern.pattern << " / " << c.line;
}

TEST(LineMatcher, KeepsFiftySpansAndRefusesBadPatterns) {
  // Of 120 matches the first 50 are kept, since spans() ends the walk once it holds
  // kMaxSpansPerLine.
  EXPECT_EQ(ranges_of({"a", false, true, false}, std::string(120, 'a')).size(), 50u);
  // Whole texts are scanned for candidates unless the pattern looks past a line's ends.
  struct Scan {
    std::string pattern;
    bool scans;
  };
  // The final "$" of "foo$" is dropped before the check because a plain word character precedes
  // it; in "\n$" that letter belongs to an escape, so the "$" stays and rules the scan out. "a$b"
  // has runs of one character only, too short to serve as a literal instead.
  for (const auto& c : {Scan{"foo$", true}, Scan{"\\w+", true}, Scan{"\\n$", false},
                        Scan{"(?<!x)foo", false}, Scan{"a$b", false}})
    EXPECT_EQ(must({c.pattern, true, true, false}).scans(), c.scans) << c.pattern;
  auto bad = search_line_matcher({"(", true, true, false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing closing parenthesis at offset 1");
}

// The lines a whole-text scan finds, as the file search walks them, are the lines that match on
// their own: a plain run read from an expression as required must be in every match.
TEST(LineMatcher, ScanningFindsEveryMatchingLine) {
  // Every line here, the last included, ends in a line feed: both walks below add 1 to what find()
  // returns and would start over at 0 if it found none.
  const std::string text =
      "ac\nabcefg\nABCD\nquxfoobaz\nfoobarqux\nx]yz\naxyz\nworld\nHELLO\na.b\nnew ValueError(x)\n"
      "TypeError (\nabc\nabcd\ncolor\nbcd\nError(\naabc\nxx{2}bcd\nxxbcd\n";
  // Many of these would lose a line if the required run were read wrongly. In "abcd?efg" the "?"
  // takes the d out, leaving "abc"; a run of "abcd" would pass over "abcefg". In "a{0}bcd" the
  // count removes the a and leaves "bcd", while the escaped brace in "xx\{2}bcd" is plain text and
  // stays in the run.
  const std::vector<std::string> patterns = {
      "abcd?efg",     "\\x41BCD",        "foo(bar|baz)qux", "[]x]yz",    "(?i)hello",
      "hello|world",  "a{0}bcd",         "\\Qa.b\\E",       "[A-Z][a-z]+Error\\(", "abc$",
      "colou?r",      "[[:alpha:]]xyz",  "\\p{Lu}BCD",      "(a)\\1bc",  "ab+cd",
      "x{2}bcd",      "xx\\{2}bcd",      "[\\E]abc]",       "[[:x]foo|bar:]]bazqux",
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern);
    LineMatcher m = must({pattern, true, true, false});
    LineMatcher::Scratch s(m);
    std::vector<std::string> alone;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at) + 1;
      std::string_view line(text.data() + at, end - at);
      if (!m.spans(line, s).empty()) alone.emplace_back(line);
      at = end;
    }
    // A pattern that matched no line would make the comparison below prove nothing.
    ASSERT_FALSE(alone.empty());
    if (!m.scans()) continue;
    std::vector<std::string> scanned;
    for (size_t pos = 0; pos < text.size();) {
      auto c = m.candidate(text, pos, s);
      if (!c) break;
      // Looks for the feed that ends the previous line, from one byte before the candidate, so
      // that a candidate standing on a feed belongs to the line which that feed closes. A
      // candidate at 3 in "ac\nabcefg\n" finds the feed at 2, and its line starts at 3.
      size_t start = text.rfind('\n', *c == 0 ? 0 : *c - 1);
      start = start == std::string::npos || start < pos ? pos : start + 1;
      if (*c == 0) start = 0;
      size_t end = text.find('\n', *c) + 1;
      std::string_view line(text.data() + start, end - start);
      // A candidate is only a place to look: "abcd" holds the run of "abcd?efg" without matching
      // it, so spans() decides.
      if (!m.spans(line, s).empty()) scanned.emplace_back(line);
      // Going on after the whole line keeps one with several candidates from being added twice.
      pos = end;
    }
    EXPECT_EQ(scanned, alone);
  }
}

TEST(LineExcerpt, CutsLongLines) {
  struct Case {
    std::string line;
    std::vector<RegexSpan> spans;
    size_t text_from, text_bytes;  // the window in bytes of the line
    Ranges ranges;
    uint32_t offset;
  };
  std::string ascii301(301, 'x');
  std::string long_line(1000, 'y');
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "中";
  // In the cut lines the window opens 80 characters before the first span, or at 0 when there are
  // fewer: 200 - 80 = 120, so the match moves to 80 and 301 - 120 = 181 bytes remain. For the span
  // {100, 800} it runs from 20 to 620, short of the match's end.
  const std::vector<Case> cases = {
      {"abc\r\n", {{1, 2}}, 0, 3, {{1, 2}}, 0},
      {ascii301, {{200, 201}}, 120, 181, {{80, 81}}, 120},
      {chinese, {{3, 6}}, 0, 900, {{1, 2}}, 0},  // 300 characters: shown whole
      {long_line, {{50, 51}}, 0, 600, {{50, 51}}, 0},
      {long_line, {{100, 800}}, 20, 600, {}, 20},  // a 700-byte match cannot be shown
      {long_line, {}, 0, 600, {}, 0},
  };
  for (const auto& c : cases) {
    auto e = line_excerpt(c.line, c.spans);
    EXPECT_EQ(e.text, c.line.substr(c.text_from, c.text_bytes));
    EXPECT_EQ(e.ranges, c.ranges);
    EXPECT_EQ(e.offset, c.offset);
  }
  // A window never starts or ends inside a character, and counts UTF-16 units.
  std::string mixed = std::string(1, 'a') + chinese + "😀";  // 302 characters
  auto e = line_excerpt(mixed, {{mixed.size() - 4, mixed.size()}});
  // The leading "a" inside the window, or a cut within a character, would leave a remainder here.
  EXPECT_EQ((e.text.size() - 4) % 3, 0u);  // whole three-byte characters, then the emoji
  EXPECT_EQ(e.ranges,
            (Ranges{{static_cast<uint32_t>(utf16_units(e.text) - 2), utf16_units(e.text)}}));
  // The excerpt reaches the end of the line, so the difference in size is the part cut off in
  // front.
  EXPECT_EQ(e.offset, utf16_units(std::string_view(mixed).substr(0, mixed.size() - e.text.size())));
}

// Counted on from the place before, forwards or back, a prefix has the units counted from the
// start, and excerpts made with one counter for many spans of a line are those made alone.
TEST(LineExcerpt, PrefixUnitsCountedOnAreCountedFromTheStart) {
  std::string line;
  // Three rounds of the loop add 3 + 4 + 2 = 9 bytes but 1 + 2 + 2 = 5 units, so byte and unit
  // counts drift apart.
  for (int i = 0; i < 200; ++i) line += i % 3 == 0 ? "中" : i % 3 == 1 ? "😀" : "ab";
  PrefixUnits units(line);
  // The order goes forwards and back, with one place past the end, which must count as the end.
  for (size_t at : {size_t{0}, size_t{7}, size_t{400}, size_t{90}, size_t{91}, line.size(), size_t{3}, line.size() + 9})
    EXPECT_EQ(units.at(at), utf16_units(std::string_view(line).substr(0, std::min(at, line.size())))) << at;
  PrefixUnits shared(line);
  // 37 is four times 9 plus 1, so each step lands one byte further within the nine-byte pattern;
  // starts inside a character are skipped.
  for (size_t start = 0; start + 4 <= line.size(); start += 37) {
    if ((static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) continue;
    const std::vector<RegexSpan> span{{start, start + 1}};
    auto alone = line_excerpt(line, span);
    auto counted = line_excerpt(line, span, shared);
    EXPECT_EQ(counted.text, alone.text) << start;
    EXPECT_EQ(counted.ranges, alone.ranges) << start;
    EXPECT_EQ(counted.offset, alone.offset) << start;
  }
}

struct Found {
  uint64_t line;
  std::string text;
  bool operator==(const Found&) const = default;
};

class FileSearch : public testing::Test {
 protected:
  std::vector<Found> search(const std::string& bytes, FindPattern p, FileSearchLimits limits = {},
                            FileSearchEnd* end = nullptr) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/uvo-search-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Writing left the offset at the end, where a read would find nothing.
    lseek(fd, 0, SEEK_SET);
    // The open descriptor keeps the file alive until close(), and no name is left behind.
    unlink(name);
    LineMatcher m = must(p);
    LineMatcher::Scratch s(m);
    std::vector<Found> out;
    auto e = search_file(
        fd, m, s,
        [&](uint64_t n, std::string_view line, const auto& spans) {
          out.push_back({n, line_excerpt(line, spans).text});
          return true;
        },
        limits);
    if (end) *end = e;
    close(fd);
    return out;
  }
};

TEST_F(FileSearch, ReadsEncodingsAndStopsAtNul) {
  FindPattern hit{"hit", false, true, false};
  FindPattern any{"h.t", true, true, false};
  struct Case {
    std::string bytes;
    std::vector<Found> found;
  };
  // ASCII text becomes UTF-16 by giving each character a zero byte, after it in little-endian
  // order and before it in big-endian.
  std::string utf16le("\xFF\xFE", 2), utf16be("\xFE\xFF", 2);
  for (char c : std::string("a\nhit\n")) {
    utf16le += c, utf16le += '\0';
    utf16be += '\0', utf16be += c;
  }
  const std::vector<Case> cases = {
      {"a\r\nhit\r\nb\r\nhit", {{2, "hit"}, {4, "hit"}}},
      {"\xEF\xBB\xBFhit one\n", {{1, "hit one"}}},
      {utf16le, {{2, "hit"}}},
      {utf16be, {{2, "hit"}}},
      {std::string("\0hit\nhit\n", 9), {}},
      {std::string("h\0i\0t\0", 6), {}},  // UTF-16 without a mark holds NUL bytes
      {"x\xff hit\n", {{1, "x\xEF\xBF\xBD hit"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search(c.bytes, hit), c.found) << c.bytes;
    EXPECT_EQ(search(c.bytes, any), c.found) << c.bytes;
  }
}

TEST_F(FileSearch, CountsLinesAcrossBlocksAndKeepsLinesBeforeAFailure) {
  std::string text;
  std::vector<Found> expected;
  for (int i = 1; i <= 200; ++i) {
    text += i % 7 == 0 ? "a hit here\n" : "nothing\n";
    if (i % 7 == 0) expected.push_back({static_cast<uint64_t>(i), "a hit here"});
  }
  // The patterns reach the lines by different routes: a scan with the line's own expression, a
  // scan compiled without the whole-word rule, no scan because of the lookbehind, and a search for
  // the plain run "here". Blocks of 13 bytes against lines of 8 and 11 make lines straddle the
  // block ends.
  for (auto p :
       {FindPattern{"hit", false, true, false}, FindPattern{"HIT", true, false, true},
        FindPattern{"(?<!x)hit", true, true, false}, FindPattern{"here$", true, true, false}}) {
    EXPECT_EQ(search(text, p, {.block_bytes = 13}), expected) << p.pattern;
  }
  FileSearchEnd end;
  // The second line, 100 bytes against a limit of 50, fails the file; the hit before it stays
  // reported and the one after is not reached.
  auto found = search("hit\n" + std::string(100, 'z') + "\nhit\n", {"hit", false, true, false},
                      {.block_bytes = 16, .max_line_bytes = 50}, &end);
  EXPECT_EQ(end, FileSearchEnd::Failed);
  EXPECT_EQ(found, (std::vector<Found>{{1, "hit"}}));
}

// UTF-16 is read block by block like UTF-8: lines across blocks keep their numbers, and a line
// longer than the limit ends the file instead of being read into memory whole.
TEST_F(FileSearch, ReadsUtf16InBlocksWithinTheLineLimit) {
  auto utf16 = [](std::u16string_view text, bool big_endian) {
    std::string out = big_endian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char16_t u : text) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big_endian ? hi : lo;
      out += big_endian ? lo : hi;
    }
    return out;
  };
  std::u16string text;
  std::vector<Found> expected;
  for (int i = 1; i <= 60; ++i) {
    // The character past U+FFFF takes two UTF-16 units, four bytes.
    text += i % 9 == 0 ? u"a hit \U0001D11E\n" : u"nothing here\n";
    if (i % 9 == 0) expected.push_back({static_cast<uint64_t>(i), "a hit \U0001D11E"});
  }
  for (bool be : {false, true}) {
    // The odd block sizes also end in the middle of a unit.
    for (size_t block : {size_t{3}, size_t{7}, size_t{64}}) {
      FileSearchEnd end;
      EXPECT_EQ(search(utf16(text, be), {"hit", false, true, false}, {.block_bytes = block}, &end),
                expected)
          << be << " " << block;
      EXPECT_EQ(end, FileSearchEnd::Finished);
    }
    FileSearchEnd end;
    std::u16string long_line = u"hit\n" + std::u16string(100, u'z') + u"\nhit\n";
    auto found = search(utf16(long_line, be), {"hit", false, true, false},
                        {.block_bytes = 16, .max_line_bytes = 50}, &end);
    EXPECT_EQ(end, FileSearchEnd::Failed);
    EXPECT_EQ(found, (std::vector<Found>{{1, "hit"}}));
    // A NUL character ends the text as in any other file.
    std::u16string nul = u"hit\n";
    // Added by itself, since a NUL within the literal would end it there.
    nul += u'\0';
    nul += u"hit\n";
    EXPECT_EQ(search(utf16(nul, be), {"hit", false, true, false}, {.block_bytes = 4}),
              (std::vector<Found>{{1, "hit"}}));
  }
}

TEST_F(FileSearch, StopsAFileWhereTheExpressionRunsIntoItsLimits) {
  // Each pattern takes far more steps than the engine's limit on the long line of a's; the lines
  // before it are still reported, and the file ends as limited rather than as "no more matches".
  std::string text = "b hit\nb\n" + std::string(40, 'a') + "c\nb hit\n";
  // The first pattern has a "$" that is not final, so it is tried line by line and meets the limit
  // in spans(); the second may be scanned, so candidate() can meet it too.
  for (auto p : {FindPattern{"(a+)+$|hit", true, true, false},
                 FindPattern{"(?:a+)+b|hit", true, true, false}}) {
    FileSearchEnd end;
    auto found = search(text, p, {}, &end);
    EXPECT_EQ(end, FileSearchEnd::Limited) << p.pattern;
    EXPECT_EQ(found, (std::vector<Found>{{1, "b hit"}})) << p.pattern;
  }
  FileSearchEnd end;
  // A plain pattern gets through the same text, so it is the expressions and not the long line
  // that end the search above.
  search(text, {"hit", true, true, false}, {}, &end);
  EXPECT_EQ(end, FileSearchEnd::Finished);
}

}  // namespace
}  // namespace uvo
