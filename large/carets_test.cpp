/*
 * Checks caret motions, column lookups and session reads on small documents whose byte offsets can
 * be counted by hand. CaretDoc writes the text to a temporary file, indexes it before the session
 * starts and opens a session on it. Its move and to helpers take a fresh snapshot on each call.
 */
#include "large/carets.hpp"

#include <gtest/gtest.h>

#include "large/local_source.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

struct CaretDoc {
  explicit CaretDoc(const std::string& bytes) {
    LineIndex index = new_line_index(IndexConfig{}, bytes.size());
    scan_lines(index, bytes);
    finish_index(index);
    session = start_index(*LocalFileSource::open(dir.write("doc", bytes)), IndexConfig{},
                          std::nullopt, std::nullopt, std::nullopt, std::move(index), std::nullopt);
  }
  std::optional<MotionResult> move(uint64_t offset, Motion motion, int64_t rows = 1,
                                   std::optional<uint64_t> goal = std::nullopt,
                                   CaretLayout layout = {}) {
    Snapshot snapshot = read_snapshot(*session);
    return *caret_motion(*session, snapshot, offset, motion, rows, goal, layout);
  }
  // Dereferences the result unchecked, so it suits only motions that are expected to give a
  // position.
  uint64_t to(uint64_t offset, Motion motion) { return move(offset, motion)->position.offset; }
  // Declared before session, so the session is destroyed first, while the directory object still
  // exists.
  testing::TempDir dir;
  std::shared_ptr<LargeSession> session;
};

TEST(Carets, CharacterStepsAndNormalizing) {
  CaretDoc crlf("ab\r\ncd");
  // Offset 3 lies between CR at 2 and LF at 3, so it moves to 2; the pair is then crossed in one
  // step each way.
  EXPECT_EQ(crlf.to(3, Motion::Stay), 2u);
  EXPECT_EQ(crlf.to(2, Motion::Right), 4u);
  EXPECT_EQ(crlf.to(4, Motion::Left), 2u);

  CaretDoc accent("e\xCC\x81x");  // e + U+0301
  EXPECT_EQ(accent.to(0, Motion::Right), 3u);
  EXPECT_EQ(accent.to(3, Motion::Left), 0u);

  CaretDoc euro(
      "a\xE2\x82\xAC"
      "b");
  // Offset 2 is just past the lead byte of the three-byte character that starts at 1.
  EXPECT_EQ(euro.to(2, Motion::Stay), 1u);
  EXPECT_EQ(euro.to(3, Motion::Stay), 3u);
  EXPECT_EQ(euro.to(1, Motion::Right), 4u);
}

TEST(Carets, WordMotions) {
  struct Case {
    std::string text;
    uint64_t from;
    Motion motion;
    uint64_t to;
  };
  // The two break cases differ by the blanks: "\r\nfoo" crosses the break to 2, while "  \nfoo"
  // stops before it, also at 2. In "x.,y" both punctuation marks form one run, and the accented
  // letter takes two bytes, so that word ends at 5.
  for (const Case& c :
       {Case{"foo bar", 0, Motion::WordRight, 3}, Case{"  foo", 0, Motion::WordRight, 5},
        Case{"\r\nfoo", 0, Motion::WordRight, 2}, Case{"  \nfoo", 0, Motion::WordRight, 2},
        Case{"foo  ", 5, Motion::WordLeft, 0}, Case{"ab\r\n", 4, Motion::WordLeft, 2},
        Case{"x.,y", 1, Motion::WordRight, 3}, Case{"caf\xC3\xA9 ok", 0, Motion::WordRight, 5}}) {
    CaretDoc doc(c.text);
    EXPECT_EQ(doc.to(c.from, c.motion), c.to) << c.text;
  }
}

TEST(Carets, HomeLineEndsAndDocumentEnds) {
  CaretDoc doc("    x\nlast\r\n");
  // The x is at 4, the first break at 5, the second line starts at 6 and its CR is at 10.
  EXPECT_EQ(doc.to(5, Motion::Home), 4u);
  EXPECT_EQ(doc.to(4, Motion::Home), 0u);
  EXPECT_EQ(doc.to(0, Motion::Home), 4u);
  EXPECT_EQ(doc.to(7, Motion::LineEnd), 10u);
  EXPECT_EQ(doc.to(7, Motion::LineStart), 6u);
  EXPECT_EQ(doc.to(7, Motion::DocEnd), 12u);

  CaretDoc bom("\xEF\xBB\xBFone\ntwo");
  // The mark fills bytes 0 to 2, so moving up from the first line gives 3, not 0. Moving down from
  // the last line gives the document's length, 10.
  EXPECT_EQ(bom.to(5, Motion::Up), 3u);
  EXPECT_EQ(bom.to(0, Motion::DocStart), 3u);
  EXPECT_EQ(bom.to(8, Motion::Down), 10u);
}

TEST(Carets, VerticalMotionsKeepTheirGoal) {
  CaretDoc doc("0123456789ab\nxyz\n0123456789abcdef\n");
  auto down = doc.move(10, Motion::Down);
  // The second line covers 13 to 15 and is too short for column 10, so the caret lands at its end,
  // 16, and the goal remains 10.
  EXPECT_EQ(down->position.offset, 16u);
  EXPECT_EQ(down->goal, 10u);
  auto again = doc.move(16, Motion::Down, 1, down->goal);
  // The third line starts at 17, and 17 + 10 is 27.
  EXPECT_EQ(again->position.offset, 27u);
  EXPECT_EQ(again->position.col, 10u);

  // Goal 5 over a wide character at columns 4 and 5, and over a tab from 4 to 7: before it.
  CaretDoc wide("aaaa\xE4\xB8\x80z\naaaa\tz\nq");
  Snapshot snapshot = read_snapshot(*wide.session);
  auto record = *line_record(snapshot, 0, 0);
  // The goal is 1 column into a character 2 wide, a tie, which goes before it.
  EXPECT_EQ(*offset_at_column(*wide.session, snapshot, record, 5, std::nullopt, 4), 4u);
  // The first line takes 4 + 3 + 1 bytes and a newline, so this one starts at 9 and its tab is at
  // 13.
  record = *line_record(snapshot, 1, 9);
  EXPECT_EQ(*offset_at_column(*wide.session, snapshot, record, 5, std::nullopt, 4), 13u);

  // Wrapped at 10: down from column 3 of the first row lands at column 13 of the same line.
  CaretDoc wrapped(std::string(25, 'w') + "\nnext");
  const CaretLayout layout{true, 10, 4};
  auto row = wrapped.move(3, Motion::Down, 1, std::nullopt, layout);
  EXPECT_EQ(row->position.offset, 13u);
  EXPECT_EQ(row->position.row, 1u);
  // Offset 23 is on the third and last row of the line, so one step down leaves the line.
  auto last = wrapped.move(23, Motion::Down, 1, std::nullopt, layout);
  EXPECT_EQ(last->position.line, 1u);
}

TEST(Carets, MoveManyKeepsOrderAndGoals) {
  CaretDoc doc("abc\ndef\nghi");
  // Only the first caret has a goal: 9 is at column 1 of the last line but lands on column 2 of
  // the line above, offset 6. The others use their own columns as goals.
  auto moved = *move_carets(*doc.session, {9, 1, 5}, {2}, Motion::Up, 1, {});
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0], (MovedCaret{6, 2}));
  EXPECT_EQ(moved[1], (MovedCaret{0, 1}));
  EXPECT_EQ(moved[2], (MovedCaret{1, 1}));
  auto right = *move_carets(*doc.session, {0}, {}, Motion::Right, 1, {});
  EXPECT_EQ(right[0], (MovedCaret{1, std::nullopt}));
}

TEST(SessionReads, PositionsSegmentsAndLineEndings) {
  CaretDoc doc("\tab\r\ncd\n");
  // The tab fills columns 0 to 3 and the a takes column 4, so b is at column 5.
  EXPECT_EQ(**position_of_offset(*doc.session, 2, 4), (Position{0, 5}));
  EXPECT_EQ(**position_of_offset(*doc.session, 6, 4), (Position{1, 1}));
  EXPECT_FALSE(*position_of_offset(*doc.session, 99, 4));
  EXPECT_EQ(*line_ending_of(*doc.session), LineEnding::Crlf);
  EXPECT_EQ(*document_segments(*doc.session), std::nullopt);
  ASSERT_TRUE(edit_range(*doc.session, 1, 1, "XY", false));
  // This insertion touches the end of the previous one, and the two are expected as a single
  // segment below.
  ASSERT_TRUE(edit_range(*doc.session, 3, 3, "Z", true));
  EXPECT_EQ(*text_of_range(*doc.session, 0, 100), "\tXYZab\r\ncd\n");
  auto segments = **document_segments(*doc.session);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0], (Segment{true, 0, 1, {}}));
  EXPECT_EQ(segments[1].bytes, "XYZ");
  // The original has 8 bytes; 1 comes before the insertion and 7 after it.
  EXPECT_EQ(segments[2], (Segment{true, 1, 7, {}}));
  EXPECT_EQ(**position_of_offset(*doc.session, 4, 4), (Position{0, 7}));
}

}  // namespace
}  // namespace uvo::large
