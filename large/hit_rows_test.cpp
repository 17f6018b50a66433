/*
 * Runs hit_row over small documents and checks the preview, both character counts and the line.
 * Each case writes its text to a file, builds a finished line index from the same text and opens a
 * session with both, so the result does not depend on background indexing.
 */
#include "large/hit_rows.hpp"

#include <gtest/gtest.h>

#include "large/local_source.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

TEST(HitRows, PreviewsAroundTheMatch) {
  struct Case {
    const char* name;
    std::string text;
    SearchHit hit;
    Encoding encoding;
    std::string preview;
    uint32_t before, match;
    std::optional<uint64_t> line;
  };
  // 439 + 3 + 58 = 500 bytes stand before the match, so the window starts at 440, one byte into
  // the euro sign. Its two remaining bytes must vanish, leaving 58 characters.
  const std::string long_line = std::string(439, 'a') + "\xE2\x82\xAC" + std::string(58, 'b');
  // Lines count from 0. The last case lies past the end: it still yields a row, but with an empty
  // preview and no line.
  const Case cases[] = {
      {"line start",
       "0123456789MATCH rest\nnext",
       {10, 5},
       Encoding::Utf8,
       "0123456789MATCH rest",
       10,
       5,
       0},
      {"multi-byte before",
       "x\n\xC3\xA9\xC3\xA9\xC3\xA9X",
       {8, 1},
       Encoding::Utf8,
       "\xC3\xA9\xC3\xA9\xC3\xA9X",
       3,
       1,
       1},
      {"cut inside a character",
       long_line + "MATCH",
       {500, 5},
       Encoding::Utf8,
       std::string(58, 'b') + "MATCH",
       58,
       5,
       0},
      {"stops before CR", "ab MATCH cd\r\nnext", {3, 5}, Encoding::Utf8, "ab MATCH cd", 3, 5, 0},
      {"match with a line break", "ab\ncd", {1, 3}, Encoding::Utf8, "ab\ncd", 1, 3, 0},
      {"single-byte",
       "a\x80"
       "b",
       {1, 1},
       Encoding::Windows1252,
       "a\xE2\x82\xAC"
       "b",
       1,
       1,
       0},
      {"past the end", "short", {100, 3}, Encoding::Utf8, "", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The index must cover the very text written below, as its total is taken from that size.
    LineIndex index = new_line_index(IndexConfig{}, c.text.size());
    scan_lines(index, c.text);
    finish_index(index);
    auto session =
        start_index(*LocalFileSource::open(dir.write("doc", c.text)), IndexConfig{}, std::nullopt,
                    std::nullopt, std::nullopt, std::move(index), std::nullopt);
    Snapshot snapshot = read_snapshot(*session);
    auto row = hit_row(c.hit, snapshot, c.encoding);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->preview, c.preview);
    EXPECT_EQ(row->chars_before, c.before);
    EXPECT_EQ(row->match_chars, c.match);
    EXPECT_EQ(row->line, c.line);
  }
}

}  // namespace
}  // namespace uvo::large
