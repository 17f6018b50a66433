/*
 * Runs line operations on small documents and checks the resulting text, the moved selections and
 * the reported length. Each document is written to a temporary file, indexed in memory and opened
 * as a session, and its text is read back through a fresh snapshot. Further tests check that one
 * request is one undo step, that an offset past the end cancels the whole request, and that a
 * break added by a move matches the document's own.
 */
#include "large/line_ops.hpp"

#include <gtest/gtest.h>

#include "large/local_source.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

// Hands the session a finished index, so a test can run operations at once. dir is declared before
// session and so destroyed after it: this reference to the session goes before the folder does.
struct Doc {
  explicit Doc(const std::string& bytes) {
    LineIndex index = new_line_index(IndexConfig{}, bytes.size());
    scan_lines(index, bytes);
    finish_index(index);
    session = start_index(*LocalFileSource::open(dir.write("doc", bytes)), IndexConfig{},
                          std::nullopt, std::nullopt, std::nullopt, std::move(index), std::nullopt);
  }
  std::string text() {
    Snapshot snapshot = read_snapshot(*session);
    return *text_of_range(*session, 0, snapshot.reader().len());
  }
  testing::TempDir dir;
  std::shared_ptr<LargeSession> session;
};

TEST(LineOps, TextAndSelectionsAfterEachOperation) {
  struct Case {
    const char* name;
    std::string text;
    LineOp op;
    std::vector<Selection> selections;
    std::string after;
    std::vector<Selection> moved;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Offsets are bytes before and after the edit. In "duplicate twice on one line" each copy adds 3
  // bytes, so the first caret goes from 0 to 3 and the second from 1 to 7, past both copies. In
  // "move down two adjacent lines" the 2-byte line "c\n" passes in front of both carets, so 0 and
  // 2 become 2 and 4.
  const Case cases[] = {
      {"delete last line without LF", "ab\ncd", LineOp::Delete, {{4, 4}}, "ab", {{2, 2}}},
      {"delete last line after CRLF", "ab\r\ncd", LineOp::Delete, {{5, 5}}, "ab", {{2, 2}}},
      {"delete only line", "abc", LineOp::Delete, {{1, 1}}, "", {{0, 0}}},
      {"two carets on one line",
       "ab\ncd\nef",
       LineOp::Delete,
       {{3, 3}, {5, 5}},
       "ab\nef",
       {{3, 3}, {3, 3}}},
      {"selection ending at a line start", "a\nb\nc\n", LineOp::Delete, {{0, 4}}, "c\n", {{0, 0}}},
      {"delete keeps the mark", bom + "ab\ncd", LineOp::Delete, {{4, 4}}, bom + "cd", {{3, 3}}},
      {"duplicate twice on one line",
       "ab\n",
       LineOp::Duplicate,
       {{0, 0}, {1, 1}},
       "ab\nab\nab\n",
       {{3, 3}, {7, 7}}},
      {"duplicate a selection", "abcd", LineOp::Duplicate, {{1, 3}}, "abcbcd", {{1, 3}}},
      // Without any line feed the document counts as CR LF.
      {"duplicate last line without LF", "ab", LineOp::Duplicate, {{1, 1}}, "ab\r\nab", {{5, 5}}},
      {"move up the first line", "ab\ncd", LineOp::MoveUp, {{1, 1}}, "ab\ncd", {{1, 1}}},
      {"move up the last line", "ab\ncd", LineOp::MoveUp, {{3, 3}}, "cd\nab", {{0, 0}}},
      {"move up keeps CRLF",
       "ab\ncd\r\nef\n",
       LineOp::MoveUp,
       {{3, 3}},
       "cd\r\nab\nef\n",
       {{0, 0}}},
      {"move down two adjacent lines",
       "a\nb\nc\n",
       LineOp::MoveDown,
       {{0, 0}, {2, 2}},
       "c\na\nb\n",
       {{2, 2}, {4, 4}}},
      {"move down to the end", "a\nb\n", LineOp::MoveDown, {{2, 2}}, "a\n\nb", {{3, 3}}},
      {"move down onto a last line", "a\nb", LineOp::MoveDown, {{0, 0}}, "b\na", {{2, 2}}},
      {"move down the last line", "a\nb", LineOp::MoveDown, {{2, 2}}, "a\nb", {{2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(c.text);
    auto done = line_op(*doc.session, c.op, c.selections);
    ASSERT_TRUE(done);
    // The outer result carries an edit error, the inner optional is empty when a selection cannot
    // be located, so both are checked before the value is read.
    ASSERT_TRUE(*done);
    EXPECT_EQ(doc.text(), c.after);
    EXPECT_EQ((*done)->selections, c.moved);
    EXPECT_EQ((*done)->state.length, c.after.size());
  }
}

TEST(LineOps, OneUndoStepAndNothingForUnknownOffsets) {
  Doc doc("a\nb\nc\n");
  auto moved = line_op(*doc.session, LineOp::MoveDown, {{0, 0}});
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(doc.text(), "b\na\nc\n");
  ASSERT_TRUE(undo_redo(*doc.session, Step::Undo));
  EXPECT_EQ(doc.text(), "a\nb\nc\n");

  // One selection past the end: nothing happens to any of them.
  auto absent = line_op(*doc.session, LineOp::Delete, {{0, 0}, {99, 99}});
  ASSERT_TRUE(absent);
  // An offset past the end is an empty answer, not an error.
  EXPECT_FALSE(*absent);
  EXPECT_EQ(doc.text(), "a\nb\nc\n");

  // An operation with no edit answers the state without a change.
  auto none = line_op(*doc.session, LineOp::MoveUp, {{0, 0}});
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->state.range, std::nullopt);
}

TEST(LineOps, AddedBreaksUseTheDocumentsEnding) {
  // The last line has no break of its own, so moving it up needs one after it, and the old first
  // line gives up its break at the end. The length stays at 6 bytes.
  Doc doc("ab\r\ncd");
  auto moved = line_op(*doc.session, LineOp::MoveUp, {{4, 4}});
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(doc.text(), "cd\r\nab");
}

}  // namespace
}  // namespace uvo::large
