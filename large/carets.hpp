/*
 * Declares the caret operations and the values that pass between them. A caller keeps the goal
 * from a result and hands it back with the next vertical motion, which is how a column survives
 * shorter lines. caret_motion works on one offset in a snapshot it is given, move_carets on many
 * in a snapshot it takes itself. A position depends on both the text and the CaretLayout, so it
 * has to be computed again when either changes.
 */
#pragma once
// Caret motions over a large document: carets are byte offsets moved by whole characters (a
// UTF-8 sequence, or CR with its LF), words, lines, wrapped rows and pages, and shown by line,
// display column and wrapped row.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "large/columns.hpp"

namespace uvo::large {

enum class Motion {
  Stay,
  Left,
  Right,
  WordLeft,
  WordRight,
  Home,
  LineStart,
  LineEnd,
  Up,
  Down,
  DocStart,
  DocEnd
};

// motion_from_name searches only this table, so a new motion needs an entry here to be found by
// name.
inline constexpr struct {
  Motion motion;
  std::string_view name;
} kMotionNames[] = {
    {Motion::Stay, "stay"},           {Motion::Left, "left"},           {Motion::Right, "right"},
    {Motion::WordLeft, "wordLeft"},   {Motion::WordRight, "wordRight"}, {Motion::Home, "home"},
    {Motion::LineStart, "lineStart"}, {Motion::LineEnd, "lineEnd"},     {Motion::Up, "up"},
    {Motion::Down, "down"},           {Motion::DocStart, "docStart"},   {Motion::DocEnd, "docEnd"},
};
std::optional<Motion> motion_from_name(std::string_view name);

struct CaretLayout {
  bool wrap = false;
  // Values below 3 act as 2.
  uint32_t wrap_width = 80;
  // A value of 0 acts as 1.
  uint32_t tab_width = 4;
};

struct CaretPosition {
  uint64_t offset = 0;
  uint64_t line = 0;
  // Counts from the start of the line, even when the line is wrapped.
  uint64_t col = 0;
  // The wrapped row within its line, from 0; stays 0 without wrapping.
  uint64_t row = 0;
  bool operator==(const CaretPosition&) const = default;
};

struct MovedCaret {
  uint64_t offset = 0;
  // Set by up and down only. It counts from the row's edge when wrapping and from the line start
  // otherwise, so it should not outlive a change of wrapping.
  std::optional<uint64_t> goal;
  bool operator==(const MovedCaret&) const = default;
};

// Word motions stop where the class changes. LineBreak covers CR and LF alone.
enum class CharClass { Word = 0, Blank = 1, LineBreak = 2, Other = 3 };
CharClass char_class(char32_t c);

Io<uint64_t> step_left(const TextView& view, uint64_t offset);
Io<uint64_t> step_right(const TextView& view, uint64_t offset);
// The character at offset and its length in bytes (0 at the end).
Io<std::pair<char32_t, uint64_t>> char_at(const TextView& view, uint64_t offset);
Io<std::vector<std::pair<uint64_t, char32_t>>> chars_before(const TextView& view, uint64_t offset);
// The second value is the offset at which decoding stopped.
Io<std::pair<std::vector<std::pair<uint64_t, char32_t>>, uint64_t>> chars_after(
    const TextView& view, uint64_t offset);
Io<uint64_t> first_non_blank(const TextView& view, uint64_t from, uint64_t to);

uint64_t min_caret_offset(const LargeSession& session);
uint64_t clamp_to_text_start(const LargeSession& session, uint64_t offset);
Io<uint64_t> normalize_caret(const TextView& view, const LargeSession& session, uint64_t offset);

Lookup<CaretPosition> caret_position(LargeSession& session, const Snapshot& snapshot,
                                     uint64_t offset, const CaretLayout& layout);
// row holds the number of a wrapped row and the row width; it is empty for unwrapped lines.
Io<uint64_t> offset_at_column(LargeSession& session, const Snapshot& snapshot,
                              const LineRecord& record, uint64_t column,
                              std::optional<std::pair<uint64_t, uint64_t>> row, uint64_t tab);

struct MotionResult {
  CaretPosition position;
  std::optional<uint64_t> goal;
};
// rows: the signed count of up and down (ignored by other motions).
Lookup<MotionResult> caret_motion(LargeSession& session, const Snapshot& snapshot, uint64_t offset,
                                  Motion motion, int64_t rows, std::optional<uint64_t> goal,
                                  const CaretLayout& layout);
Io<std::vector<std::optional<MovedCaret>>> move_carets(LargeSession& session,
                                                       const std::vector<uint64_t>& offsets,
                                                       const std::vector<std::optional<uint64_t>>& goals,
                                                       Motion motion, int64_t rows,
                                                       const CaretLayout& layout);

}  // namespace uvo::large
