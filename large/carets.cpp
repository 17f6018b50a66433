/*
 * Moves carets over a document that is read in small pieces, and converts between byte offsets and
 * line, column and wrapped row. move_carets takes one snapshot and runs caret_motion for each
 * offset; caret_motion normalizes the offset, then goes to vertical_motion for up and down and to
 * simple_motion for the rest. Either way the new offset passes through caret_position, which
 * computes the display position afresh. Vertical moves also need the reverse, from column to
 * offset, which offset_at_column does. Read errors travel up as unexpected values, while an empty
 * Lookup means that a line could not be located.
 */
#include "large/carets.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace uvo::large {

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The result is shorter than count when fewer bytes are left, so callers go by its size.
Io<std::string> read_at_most(const TextView& view, uint64_t offset, uint64_t count) {
  std::string bytes(count, '\0');
  auto got = read_fully(*view.source, offset, bytes.data(), bytes.size());
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);
  return bytes;
}

// Widths 0 to 2 all become 2, so a two-cell character fits in a row and no division by this value
// meets a zero.
uint64_t wrap_width_of(const CaretLayout& layout) {
  return layout.wrap_width < 3 ? 2 : layout.wrap_width;
}

// A tab width of 0 would make char_width take a remainder by zero, so it is raised to 1.
uint64_t tab_of(const CaretLayout& layout) {
  return std::max<uint32_t>(1, layout.tab_width);
}

// Pairs each character with its absolute offset, base plus its place in bytes. When final is
// false, a character cut off by the end of bytes is left out and consumed stops before it; when
// final is true, the cut bytes come out as replacement characters and consumed is the whole size.
std::vector<std::pair<uint64_t, char32_t>> decode_all(std::string_view bytes, uint64_t base,
                                                      bool final, Encoding encoding,
                                                      uint64_t& consumed) {
  std::vector<std::pair<uint64_t, char32_t>> out;
  size_t at = 0;
  while (at < bytes.size()) {
    const DecodedChar d = decode_char(bytes.substr(at), final, encoding);
    if (d.incomplete) break;
    out.emplace_back(base + at, d.c);
    at += d.len;
  }
  consumed = at;
  return out;
}

}  // namespace

// Names match exactly, case included; an unknown name gives nullopt.
std::optional<Motion> motion_from_name(std::string_view name) {
  for (const auto& entry : kMotionNames)
    if (entry.name == name) return entry.motion;
  return std::nullopt;
}

CharClass char_class(char32_t c) {
  if (c == '\t' || c == ' ') return CharClass::Blank;
  if (c == '\n' || c == '\r') return CharClass::LineBreak;
  // The range check comes before isalnum, which is undefined for values that do not fit an
  // unsigned char.
  if (c == '_' || (c < 0x80 && std::isalnum(static_cast<int>(c)))) return CharClass::Word;
  const UChar32 u = static_cast<UChar32>(c);
  const int8_t category = u_charType(u);
  // The number categories go beyond the alphabetic property, so a superscript two, for example,
  // continues a word.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
      category == U_LETTER_NUMBER || category == U_OTHER_NUMBER)
    return CharClass::Word;
  return CharClass::Other;
}

Io<uint64_t> step_left(const TextView& view, uint64_t a) {
  if (a == 0) return uint64_t{0};
  // Four bytes hold the longest UTF-8 sequence and also a CR LF pair.
  const uint64_t from = a < 4 ? 0 : a - 4;
  auto bytes = read_at_most(view, from, a - from);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string& b = *bytes;
  if (b.empty()) return a - 1;
  // Tested before the encoding, so CR LF is a single step in single-byte text too.
  if (b.size() >= 2 && b[b.size() - 2] == '\r' && b.back() == '\n') return a - 2;
  if (view.encoding != Encoding::Utf8) return a - 1;
  // Walks back over continuation bytes to the nearest possible lead byte and accepts it only if
  // its sequence ends exactly at a. With E2 82 AC before a, j reaches 3 and the decoded length is
  // 3, giving a - 3. With the letter x and a stray 80, j reaches 2 but the length is 1, so the
  // step is one byte.
  for (size_t j = 1; j <= b.size(); ++j) {
    const char c = b[b.size() - j];
    if (is_continuation(c)) continue;
    const DecodedChar d =
        decode_char(std::string_view(b).substr(b.size() - j), true, view.encoding);
    return d.len == j ? a - j : a - 1;
  }
  return a - 1;
}

Io<uint64_t> step_right(const TextView& view, uint64_t a) {
  auto bytes = read_at_most(view, a, 4);
  if (!bytes) return std::unexpected(bytes.error());
  // No bytes means that a is at the end, where the caret stays.
  if (bytes->empty()) return a;
  if (bytes->size() >= 2 && (*bytes)[0] == '\r' && (*bytes)[1] == '\n') return a + 2;
  if (view.encoding != Encoding::Utf8) return a + 1;
  return a + decode_char(*bytes, true, view.encoding).len;
}

// Unlike step_right, this gives CR and LF as separate characters. The length, not the character,
// tells the end: a NUL byte in the text also decodes to 0, but with length 1.
Io<std::pair<char32_t, uint64_t>> char_at(const TextView& view, uint64_t a) {
  auto bytes = read_at_most(view, a, 4);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return std::pair<char32_t, uint64_t>{0, 0};
  const DecodedChar d = decode_char(*bytes, true, view.encoding);
  return std::pair<char32_t, uint64_t>{d.c, d.len};
}

// Looks back at most 64 KiB, which bounds how far one word motion to the left can go.
Io<std::vector<std::pair<uint64_t, char32_t>>> chars_before(const TextView& view, uint64_t a) {
  const uint64_t from = a < 65536 ? 0 : a - 65536;
  auto bytes = read_at_most(view, from, a - from);
  if (!bytes) return std::unexpected(bytes.error());
  size_t skip = 0;
  // A window that starts in mid-document may cut a character, whose tail is at most three
  // continuation bytes; these are dropped. Four in a row cannot be the tail of one sequence, so
  // they are kept and decode as replacement characters.
  if (view.encoding == Encoding::Utf8 && a > 65536) {
    while (skip < bytes->size() && skip < 4 && is_continuation((*bytes)[skip])) ++skip;
    if (skip > 3 || skip == bytes->size()) skip = 0;
  }
  uint64_t consumed = 0;
  return decode_all(std::string_view(*bytes).substr(skip), from + skip, true, view.encoding,
                    consumed);
}

Io<std::pair<std::vector<std::pair<uint64_t, char32_t>>, uint64_t>> chars_after(
    const TextView& view, uint64_t a) {
  const uint64_t length = view.source->len();
  const uint64_t to = std::min(saturating_add(a, 65536), length);
  auto bytes = read_at_most(view, a, to > a ? to - a : 0);
  if (!bytes) return std::unexpected(bytes.error());
  uint64_t consumed = 0;
  // Only a window that reaches the end of the document is final. Otherwise a cut character stays
  // undecoded and the returned end offset lies before it.
  auto chars = decode_all(*bytes, a, to >= length, view.encoding, consumed);
  return std::pair{std::move(chars), a + consumed};
}

// Gives to when the range holds nothing but blanks, and gives up after 64 KiB of them.
Io<uint64_t> first_non_blank(const TextView& view, uint64_t from, uint64_t to) {
  auto bytes = read_at_most(view, from, std::min<uint64_t>(to > from ? to - from : 0, 65536));
  if (!bytes) return std::unexpected(bytes.error());
  uint64_t k = 0;
  while (k < bytes->size() && ((*bytes)[k] == ' ' || (*bytes)[k] == '\t')) ++k;
  return std::min(to, from + k);
}

uint64_t min_caret_offset(const LargeSession& session) {
  return session.encoding() == Encoding::Utf8 ? session.bom_len : 0;
}

uint64_t clamp_to_text_start(const LargeSession& session, uint64_t offset) {
  return std::max(offset, min_caret_offset(session));
}

Io<uint64_t> normalize_caret(const TextView& view, const LargeSession& session, uint64_t offset) {
  const uint64_t length = view.source->len();
  uint64_t o = std::min(offset, length);
  // If a step left followed by a step right overshoots o, then o lies inside a character and moves
  // to its start. In "ab\r\ncd" offset 3 steps left to 2 and right to 4, so it becomes 2; offset 4
  // goes to 2 and back to 4, so it stays.
  if (o > 0 && o < length) {
    auto p = step_left(view, o);
    if (!p) return p;
    auto q = step_right(view, *p);
    if (!q) return q;
    if (*q > o) o = *p;
  }
  return clamp_to_text_start(session, o);
}

Lookup<CaretPosition> caret_position(LargeSession& session, const Snapshot& snapshot,
                                     uint64_t offset, const CaretLayout& layout) {
  auto line = snapshot.line_of_offset(offset);
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::nullopt;
  auto start = snapshot.line_start(**line);
  if (!start) return std::unexpected(start.error());
  if (!*start) return std::nullopt;
  const uint64_t s = **start;
  const uint64_t tab = tab_of(layout);
  auto col = column_of(session, snapshot, **line, s, offset, tab);
  if (!col) return std::unexpected(col.error());
  CaretPosition position{offset, **line, *col, 0};
  if (layout.wrap) {
    const uint64_t w = wrap_width_of(layout);
    auto extent = line_extent(snapshot, **line, s);
    if (!extent) return std::unexpected(extent.error());
    uint64_t rc = *col;
    // A caret at the content end takes the row of the last character, not of its own column. With
    // width 10 and 20 letters the end is at column 20, and 20 / 10 would name row 2, which does
    // not exist; the last letter starts at column 19, so the row is 1. The reported column stays
    // 20.
    if (!(offset <= s || offset < extent->content_end)) {
      auto before = step_left(text_view(session, snapshot), offset);
      if (!before) return std::unexpected(before.error());
      auto last = column_of(session, snapshot, **line, s, *before, tab);
      if (!last) return std::unexpected(last.error());
      rc = *last;
    }
    position.row = rc / w;
  }
  return position;
}

// Finds the character that covers the column, then picks the offset before or after it. A line too
// short for the column gives content_end. With row set, the result is also kept from spilling into
// the next wrapped row.
Io<uint64_t> offset_at_column(LargeSession& session, const Snapshot& snapshot,
                              const LineRecord& record, uint64_t column,
                              std::optional<std::pair<uint64_t, uint64_t>> row, uint64_t tab) {
  const TextView view = text_view(session, snapshot);
  const uint64_t row_start = row ? row->first * row->second : 0;
  const uint64_t row_end = row ? (row->first + 1) * row->second : UINT64_MAX;
  // row_end - 1 is the last column of the row, so a goal wider than the row does not select a
  // character of the next one.
  const uint64_t target = std::min(row_end - 1, column);
  const uint64_t length = record.content_end - record.start;
  uint64_t p = 0;
  uint64_t c = 0;
  if (length <= kShortLineBytes) {
    auto content = read_at_most(view, record.start, length);
    if (!content) return std::unexpected(content.error());
    const ColumnScan scan = scan_to_column(*content, 0, tab, true, target, view.encoding);
    if (!scan.found) return record.content_end;
    p = record.start + scan.pos;
    c = scan.col;
  } else {
    // The cache reference holds only under this lock, because column_cache_for may empty the whole
    // map. column_of takes the same mutex, so it must not be called in this block.
    std::lock_guard lock(session.column_caches_mutex);
    ColumnCache& cache =
        column_cache_for(session, record.line, record.start, length, tab, view.encoding);
    auto located = locate_column(cache, view, target);
    if (!located) return std::unexpected(located.error());
    if (located->first >= length) return record.content_end;
    p = record.start + located->first;
    c = located->second;
  }
  auto here = char_at(view, p);
  if (!here) return std::unexpected(here.error());
  const uint64_t w0 = char_width(here->first, c, tab);
  uint64_t q = p + here->second;
  // Zero-width characters that follow belong to the chosen one, so q moves past them. Passing
  // column 0 and tab 1 makes a tab count as 1, which leaves 0 for marks alone. The count of 32
  // bounds the reads on a long run of marks.
  for (int i = 0; i < 32 && q < record.content_end; ++i) {
    auto next = char_at(view, q);
    if (!next) return std::unexpected(next.error());
    if (next->second == 0 || char_width(next->first, 0, 1) != 0) break;
    q += next->second;
  }
  // A goal more than halfway into the character goes after it, and a tie goes before. For a tab
  // over columns 4 to 7, column 6 compares 4 > 4 and gives p, while column 7 compares 6 > 4 and
  // gives q.
  const uint64_t nearer = 2 * (column - c) > w0 ? q : p;
  // The offset after a character that reaches the row's edge is shown on the next row, so the
  // caret stops before it. At the content end there is no next row, so either side may be chosen.
  if (row && c + w0 >= row_end) {
    // A wide character or tab that began on the row above can cover this row's first column; the
    // offset after it is the first one past that character.
    if (c < row_start) return q;
    if (q < record.content_end) return p;
    return nearer;
  }
  if (c < row_start) return q;
  return nearer;
}

namespace {

Lookup<uint64_t> simple_motion(LargeSession& session, const Snapshot& snapshot,
                               const TextView& view, uint64_t o, Motion motion,
                               const CaretLayout& layout) {
  const uint64_t length = view.source->len();
  switch (motion) {
    case Motion::Stay:
      return o;
    case Motion::Left: {
      auto p = step_left(view, o);
      if (!p) return std::unexpected(p.error());
      // Goes back from marks to the character that carries them. With an e and a two-byte mark,
      // offset 3 steps to 1, finds zero width there and steps on to 0.
      for (int i = 0; i < 32 && *p > 0; ++i) {
        auto c = char_at(view, *p);
        if (!c) return std::unexpected(c.error());
        if (char_width(c->first, 0, 1) != 0) break;
        p = step_left(view, *p);
        if (!p) return std::unexpected(p.error());
      }
      return *p;
    }
    case Motion::Right: {
      auto p = step_right(view, o);
      if (!p) return std::unexpected(p.error());
      uint64_t at = *p;
      for (int i = 0; i < 32 && at < length; ++i) {
        auto c = char_at(view, at);
        if (!c) return std::unexpected(c.error());
        if (c->second == 0 || char_width(c->first, 0, 1) != 0) break;
        at += c->second;
      }
      return at;
    }
    case Motion::WordLeft: {
      auto chars = chars_before(view, o);
      if (!chars) return std::unexpected(chars.error());
      const auto& list = *chars;
      size_t i = list.size();
      while (i > 0 && char_class(list[i - 1].second) == CharClass::Blank) --i;
      // The window holds only blanks: go to its first character, or stay if there is nothing
      // before the caret.
      if (i == 0) return list.empty() ? o : list.front().first;
      const auto& x = list[i - 1];
      const CharClass kind = char_class(x.second);
      // After blanks the motion stops at the start of the line; with none in between it crosses
      // the break, taking CR LF as one.
      if (kind == CharClass::LineBreak) {
        if (i < list.size()) return list[i].first;  // blanks were passed
        if (x.second == '\n' && i >= 2 && list[i - 2].second == '\r') return list[i - 2].first;
        return x.first;
      }
      size_t j = i - 1;
      while (j > 0 && char_class(list[j - 1].second) == kind) --j;
      return list[j].first;
    }
    case Motion::WordRight: {
      auto after = chars_after(view, o);
      if (!after) return std::unexpected(after.error());
      const auto& [list, end] = *after;
      size_t i = 0;
      while (i < list.size() && char_class(list[i].second) == CharClass::Blank) ++i;
      if (i == list.size()) return end;
      const auto& x = list[i];
      const CharClass kind = char_class(x.second);
      if (kind == CharClass::LineBreak) {
        // After blanks the motion stops in front of the break; only a caret directly at the break
        // crosses it.
        if (i > 0) return x.first;
        if (x.second == '\r' && i + 1 < list.size() && list[i + 1].second == '\n')
          return i + 2 < list.size() ? list[i + 2].first : end;
        return i + 1 < list.size() ? list[i + 1].first : end;
      }
      size_t j = i + 1;
      while (j < list.size() && char_class(list[j].second) == kind) ++j;
      return j < list.size() ? list[j].first : end;
    }
    case Motion::Home:
    case Motion::LineStart:
    case Motion::LineEnd: {
      auto line = snapshot.line_of_offset(o);
      if (!line) return std::unexpected(line.error());
      if (!*line) return std::nullopt;
      auto start = snapshot.line_start(**line);
      if (!start) return std::unexpected(start.error());
      if (!*start) return std::nullopt;
      auto extent = line_extent(snapshot, **line, **start);
      if (!extent) return std::unexpected(extent.error());
      if (motion == Motion::LineStart) return **start;
      if (motion == Motion::LineEnd) return extent->content_end;
      const uint64_t t = clamp_to_text_start(session, **start);
      auto f = first_non_blank(view, t, std::max(t, extent->content_end));
      if (!f) return std::unexpected(f.error());
      // Home toggles between the first non-blank and the start of the text. In "    x" offset 5
      // gives 4, 4 gives 0, and 0 gives 4 again.
      return o == *f ? t : *f;
    }
    case Motion::DocStart:
      // caret_motion raises this to the offset after a byte order mark.
      return uint64_t{0};
    case Motion::DocEnd:
      return length;
    default:
      break;
  }
  (void)layout;
  return o;
}

// A negative r goes up. The goal comes back unchanged with the result, so a caret that passes
// through a line of 3 characters can return to column 10 on the line below.
Lookup<MotionResult> vertical_motion(LargeSession& session, const Snapshot& snapshot,
                                     const TextView& view, uint64_t o, int64_t r,
                                     std::optional<uint64_t> goal, const CaretLayout& layout) {
  auto position_of = [&](uint64_t offset, uint64_t g) -> Lookup<MotionResult> {
    auto p = caret_position(session, snapshot, offset, layout);
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::nullopt;
    return MotionResult{**p, g};
  };
  auto here = caret_position(session, snapshot, o, layout);
  if (!here) return std::unexpected(here.error());
  if (!*here) return std::nullopt;
  const CaretPosition p = **here;
  const uint64_t tab = tab_of(layout);
  const uint64_t length = view.source->len();
  if (!layout.wrap) {
    const uint64_t g = goal.value_or(p.col);
    // Negating r + 1 instead of r avoids overflow at INT64_MIN. For r = -3 it gives 2, and adding
    // 1 gives the 3 lines to climb; more lines than lie above lead to the start of the text.
    if (r < 0 && static_cast<uint64_t>(-(r + 1)) + 1 > p.line)
      return position_of(min_caret_offset(session), g);
    const uint64_t target = r < 0 ? p.line - static_cast<uint64_t>(-(r + 1)) - 1
                                  : saturating_add(p.line, static_cast<uint64_t>(r));
    auto start = snapshot.line_start(target);
    if (!start) return std::unexpected(start.error());
    // Lines count from 0, so the number of the last known line equals the count of line breaks.
    // Any target beyond it goes to the end of the document.
    if (!*start || target > snapshot.known_line_breaks()) return position_of(length, g);
    auto record = line_record(snapshot, target, **start);
    if (!record) return std::unexpected(record.error());
    // A byte order mark on the first line has zero width, so the column scan passes it and column
    // 0 comes out after it.
    auto x = offset_at_column(session, snapshot, *record, g, std::nullopt, tab);
    if (!x) return std::unexpected(x.error());
    return position_of(*x, g);
  }
  const uint64_t w = wrap_width_of(layout);
  // With wrapping, the goal counts from the left edge of the row; column 13 in row 1 at width 10
  // gives 3.
  const uint64_t g = goal.value_or(p.col - p.row * w);
  auto step = row_step(session, snapshot, view, p.line, p.row, r, w, tab);
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::nullopt;
  const RowPosition to = **step;
  // No movement at all means that the caret was on the first or last row, so it goes to the edge
  // of the document. A step that runs out partway lands on the goal column of the row it reached.
  if (r != 0 && to.line == p.line && to.row == p.row)
    return position_of(r < 0 ? min_caret_offset(session) : length, g);
  auto record = line_record(snapshot, to.line, to.start);
  if (!record) return std::unexpected(record.error());
  auto x = offset_at_column(session, snapshot, *record, to.row * w + g, std::pair{to.row, w}, tab);
  if (!x) return std::unexpected(x.error());
  return position_of(*x, g);
}

}  // namespace

Lookup<MotionResult> caret_motion(LargeSession& session, const Snapshot& snapshot, uint64_t offset,
                                  Motion motion, int64_t rows, std::optional<uint64_t> goal,
                                  const CaretLayout& layout) {
  const TextView view = text_view(session, snapshot);
  auto o = normalize_caret(view, session, offset);
  if (!o) return std::unexpected(o.error());
  if (motion == Motion::Up || motion == Motion::Down)
    return vertical_motion(session, snapshot, view, *o, motion == Motion::Up ? -rows : rows, goal,
                           layout);
  auto moved = simple_motion(session, snapshot, view, *o, motion, layout);
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return std::nullopt;
  auto position = caret_position(session, snapshot, clamp_to_text_start(session, **moved), layout);
  if (!position) return std::unexpected(position.error());
  if (!*position) return std::nullopt;
  // These motions drop the goal, so the next vertical one starts from the caret's new column.
  return MotionResult{**position, std::nullopt};
}

Io<std::vector<std::optional<MovedCaret>>> move_carets(LargeSession& session,
                                                       const std::vector<uint64_t>& offsets,
                                                       const std::vector<std::optional<uint64_t>>& goals,
                                                       Motion motion, int64_t rows,
                                                       const CaretLayout& layout) {
  // One snapshot serves the whole batch, so every caret is measured against the same text.
  Snapshot snapshot = read_snapshot(session);
  std::vector<std::optional<MovedCaret>> out;
  // out keeps the order and size of offsets: a caret that cannot be placed leaves an empty entry,
  // whereas an error abandons the batch. Carets that meet at one offset are not merged.
  for (size_t i = 0; i < offsets.size(); ++i) {
    const std::optional<uint64_t> goal = i < goals.size() ? goals[i] : std::nullopt;
    auto moved = caret_motion(session, snapshot, offsets[i], motion, rows, goal, layout);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved)
      out.emplace_back();
    else
      out.push_back(MovedCaret{(*moved)->position.offset, (*moved)->goal});
  }
  return out;
}

}  // namespace uvo::large
