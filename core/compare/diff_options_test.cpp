/*
 * Pins down which lines a compare treats as equal and where a text is cut into lines. The
 * streaming form shows only a 64-bit hash, so its cases check whether two inputs hash alike, and
 * cutting an input into pieces has to leave the hash unchanged. The string form is checked on its
 * text. Line cutting is held against a fixed table, then against a simple splitter on random bytes
 * from a fixed seed.
 */
#include "core/compare/diff_options.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/json/read.hpp"

namespace uvo {
namespace {

// The normalizer keeps a reference to the options, so they have to outlive it; each call makes its
// own normalizer because one serves a single line.
uint64_t hash_pieces(const DiffOptions& o, std::initializer_list<std::string_view> pieces) {
  LineNormalizer n(o);
  for (auto p : pieces) n.write(p);
  return n.finish();
}
uint64_t hash_line(const DiffOptions& o, std::string_view line) {
  return hash_pieces(o, {line});
}

TEST(SipHasher13, MatchesTheReferenceVectorsAndIgnoresPieceBoundaries) {
  // Reference outputs of SipHash-1-3 with zero keys.
  SipHasher13 empty;
  EXPECT_EQ(empty.finish(), 0xd1fba762150c532cULL);
  SipHasher13 whole, split;
  whole.write("hello world, this is long");
  // The cuts after 7 and 17 bytes fall inside SipHash's 8-byte words, so the hasher must carry an
  // unfinished word from one write to the next.
  split.write("hello w");
  split.write("orld, this");
  split.write(" is long");
  EXPECT_EQ(whole.finish(), split.finish());
}

TEST(LineNormalizer, WhatCountsAsTheSameLine) {
  DiffOptions none, trim{.ignoreTrim = true}, all{.ignoreAllSpace = true},
      both{.ignoreTrim = true, .ignoreAllSpace = true}, icase{.ignoreCase = true};
  struct Case {
    const char* what;
    DiffOptions options;
    std::string a, b;
    bool same;
  } cases[] = {
      {"raw bytes differ by a trailing space", none, "abc ", "abc", false},
      {"raw invalid UTF-8 is hashed", none, "a\xFF", "a\xFE", false},
      {"trim ignores the ends", trim, "  word\t ", "word", true},
      {"trim keeps inner whitespace", trim, "two words", "two  words", false},
      {"all space ignores every whitespace", all, " a \t b\xC2\xA0", "ab", true},
      {"all space with trim", both, "a b", " ab ", true},
      {"case folds non-ASCII letters", icase,
       "\xC3\x84"
       "B",
       "\xC3\xA4"
       "b",
       true},
      {"case: invalid UTF-8 folds only A-Z", icase, "\xC3\x84\xFF", "\xC3\xA4\xFF", false},
      {"case: invalid UTF-8 still folds ASCII", icase, "AB\xFF", "ab\xFF", true},
      {"vertical tab is whitespace in text", all,
       "a\x0B"
       "b",
       "ab", true},
      {"vertical tab is no whitespace in bytes", all,
       "a\x0B"
       "b\xFF",
       "ab\xFF", false},
      {"capital sigma becomes small sigma", icase, "\xCE\xA3", "\xCF\x83", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_line(c.options, c.a) == hash_line(c.options, c.b), c.same) << c.what;
  }
  // A character cut between two pieces is decoded whole.
  EXPECT_EQ(hash_pieces(icase, {"x\xC3", "\x84y"}), hash_line(icase, "x\xC3\x84y"));
  // Whether a blank at the end of a piece is inner or trailing depends on what follows: the two
  // before b must come back, the one after it must not.
  EXPECT_EQ(hash_pieces(trim, {"a ", " ", "b "}), hash_line(trim, "a  b"));
}

TEST(DiffLines, CutsAtLineFeeds) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* text;
    V lines;
  } cases[] = {
      {"", {}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"\r", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_lines(c.text), c.lines) << c.text;
  // Line feeds, CRs and CR LFs wherever they fall among the bytes.
  auto reference = [](std::string_view text) {
    V lines;
    size_t start = 0;
    // The loop also runs with start equal to the size: for "a\n" the second round finds an empty
    // last piece and stops without adding a line.
    while (start <= text.size()) {
      size_t lf = text.find('\n', start);
      std::string_view line = text.substr(start, (lf == std::string_view::npos ? text.size() : lf) - start);
      // Drops a CR before an LF and also one that ends the text, so "\r" alone becomes an empty
      // last piece and gives no line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (lf == std::string_view::npos) {
        if (!line.empty()) lines.push_back(line);
        break;
      }
      lines.push_back(line);
      start = lf + 1;
    }
    return lines;
  };
  std::mt19937 rng(13);
  const char bytes[] = {'a', '\n', '\r', '\x8a', '\x8d', 'z'};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    // Texts of 0 to 89 bytes; every third round draws only from a, LF and CR, which packs the line
    // ends close together.
    for (int k = static_cast<int>(rng() % 90); k > 0; --k) text += bytes[rng() % (round % 3 ? 6 : 3)];
    EXPECT_EQ(diff_lines(text), reference(text)) << round;
  }
}

TEST(NormalizeDiffLine, StringForm) {
  EXPECT_EQ(normalize_diff_line(" \xE2\x80\x83 a b \t", {.ignoreTrim = true}), "a b");
  EXPECT_EQ(normalize_diff_line(" a\tb ", {.ignoreAllSpace = true}), "ab");
  EXPECT_EQ(normalize_diff_line(" AB\xC3\x84 ", {.ignoreCase = true}), " ab\xC3\xA4 ");
  // The string form applies the final-sigma rule.
  EXPECT_EQ(normalize_diff_line("\xCE\x9F\xCE\xA3", {.ignoreCase = true}), "\xCE\xBF\xCF\x82");
  EXPECT_EQ(normalize_diff_line("   ", {.ignoreTrim = true}), "");
}

TEST(DiffOptions, ReadsObjectsArraysAndRefusesTheRest) {
  auto read = [](const char* text) { return DiffOptions::read(Json::parse(text)); };
  // An unknown key is passed over and a missing option stays false, while a known key with a
  // number as its value fails the read below.
  auto o = read(R"({"ignoreCase": true, "other": 1})");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->ignoreCase);
  EXPECT_FALSE(o->ignoreTrim);
  auto a = read("[true, false]");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ignoreTrim);
  EXPECT_FALSE(a->ignoreCase);
  EXPECT_FALSE(read("[true, true, true, true]"));
  EXPECT_FALSE(read(R"({"ignoreTrim": 1})"));
  auto bad = read("\"yes\"");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("struct DiffOptions"), std::string::npos);
}

}  // namespace
}  // namespace uvo
