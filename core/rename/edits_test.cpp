#include "core/rename/edits.hpp"

#include <gtest/gtest.h>

#include "core/php/model.hpp"

namespace uvo::rename {
namespace {

std::optional<uint64_t> at(std::string_view text, uint32_t line, uint32_t col) {
  return line_col_offset(php::line_starts(text), text, line, col);
}

TEST(RenameEdits, LineColumnOffsets) {
  // "é" is 2 bytes and 1 unit, U+1F600 4 bytes and 2 units.
  std::string astral = "\xC3\xA9\xF0\x9F\x98\x80x";
  struct Case {
    std::string text;
    uint32_t line, col;
    std::optional<uint64_t> want;
  } cases[] = {
      {"ab\r\ncd", 1, 2, 2},  {"ab\r\ncd", 1, 3, std::nullopt}, {"ab\r\ncd", 2, 0, 4},
      {"a\rb", 2, 0, 2},      {"a\n", 2, 0, 2},                 {"a\n", 2, 1, std::nullopt},
      {"a", 0, 0, std::nullopt}, {"a", 2, 0, std::nullopt},
      {astral, 1, 1, 2},      {astral, 1, 3, 6},                {astral, 1, 2, 6},
      {astral, 1, 4, 7},      {astral, 1, 5, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(at(c.text, c.line, c.col), c.want) << c.text << " " << c.line << ":" << c.col;
}

TEST(RenameEdits, AppliesWholeListOrNothing) {
  std::string text = "class Invoice {}\nnew Invoice();\n";
  std::vector<Edit> reversed{{2, 4, 11, "Invoice", "Bill"}, {1, 6, 13, "Invoice", "Bill"}};
  EXPECT_EQ(apply_text_edits(text, reversed).value(), "class Bill {}\nnew Bill();\n");
  EXPECT_EQ(apply_text_edits(text, {}).value(), text);

  struct Case {
    std::vector<Edit> edits;
    std::string error;
  } failures[] = {
      {{{0, 0, 1, "c", "x"}}, "line 0 is gone"},
      {{{4, 0, 0, "", "x"}}, "line 4 is gone"},
      {{{1, 0, 40, "c", "x"}}, "line 1 is gone"},
      {{{1, 6, 13, "Invoic3", "x"}}, "line 1 changed"},
      {{{1, 8, 6, "", "x"}}, "line 1 changed"},
      {{{1, 6, 13, "Invoice", "x"}, {1, 12, 14, "e ", "y"}}, "overlapping changes"},
      // A stale edit is reported before an overlap.
      {{{1, 6, 13, "Invoice", "x"}, {1, 12, 14, "e ", "y"}, {2, 0, 1, "z", "q"}}, "line 2 changed"},
  };
  for (const auto& f : failures) EXPECT_EQ(apply_text_edits(text, f.edits).error(), f.error);

  // Same position: the first wins silently; adjacent edits and an insertion right after apply.
  EXPECT_EQ(apply_text_edits("abc", {{1, 0, 1, "a", "X"}, {1, 0, 1, "a", "Y"}}).value(), "Xbc");
  EXPECT_EQ(apply_text_edits("abc", {{1, 0, 1, "a", "X"}, {1, 1, 2, "b", "Y"}, {1, 2, 2, "", "+"}})
                .value(),
            "XY+c");
  EXPECT_EQ(apply_text_edits("a\n", {{2, 0, 0, "", "end"}}).value(), "a\nend");
}

}  // namespace
}  // namespace uvo::rename
