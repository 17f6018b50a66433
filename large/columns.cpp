/*
 * Measures display columns and wrapped rows by decoding bytes and adding up character widths.
 * Stretches up to kShortLineBytes are read and measured directly; for longer ones a ColumnCache
 * keeps checkpoints, added block by block by extend_column_cache, from which column_of and
 * locate_column resume. The caches live in the session and are shared, so callers of
 * column_cache_for hold column_caches_mutex for as long as they use the result. line_extent and
 * line_record find a line's bounds, and row_step uses them with rows_in_line to walk over wrapped
 * rows and across lines.
 */
#include "large/columns.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "large/encodings.hpp"

namespace uvo::large {

namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

Io<std::string> read_bytes(const TextView& view, uint64_t offset, uint64_t count) {
  std::string bytes(count, '\0');
  auto got = read_fully(*view.source, offset, bytes.data(), bytes.size());
  if (!got) return std::unexpected(got.error());
  bytes.resize(*got);
  return bytes;
}

}  // namespace

// The view only points to the snapshot's reader, so the snapshot must outlive it.
TextView text_view(const LargeSession& session, const Snapshot& snapshot) {
  return {&snapshot.reader(), session.encoding()};
}

// bytes must not be empty. Invalid input gives the replacement character with length 1, so a
// caller that adds the length moves on; only an incomplete result has length 0, and it occurs only
// when final is false.
DecodedChar decode_char(std::string_view bytes, bool final, Encoding encoding) {
  const unsigned char lead = static_cast<unsigned char>(bytes[0]);
  if (encoding != Encoding::Utf8) return {single_byte_code_point(encoding, lead), 1};
  if (lead < 0x80) return {lead, 1};
  // C0, C1, F5 and above, and stray continuation bytes cannot start a sequence and get 0.
  const size_t need = lead >= 0xC2 && lead <= 0xDF   ? 2
                      : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                     : 0;
  if (need == 0) return {0xFFFD, 1};
  if (bytes.size() < need) {
    const bool all_continuations = std::all_of(bytes.begin() + 1, bytes.end(), [](char c) {
      return is_continuation(static_cast<unsigned char>(c));
    });
    // More bytes could still complete the sequence, so the caller is asked to come back with them.
    // A wrong byte among those present rules that out.
    if (all_continuations && !final) return {0, 0, true};
    return {0xFFFD, 1};
  }
  const auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (size_t i = 1; i < need; ++i)
    if (!is_continuation(b(i))) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. E2
  // 82 AC starts with 2, becomes 0x82 and then 0x20AC.
  char32_t c = lead & (0x7F >> need);
  for (size_t i = 1; i < need; ++i) c = (c << 6) | (b(i) & 0x3F);
  const char32_t minimum = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
  // Rejects overlong forms, surrogates and values beyond Unicode. E0 9F BF, for example, gives
  // 0x7FF, below the minimum of 0x800 for three bytes.
  if (c < minimum || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {0xFFFD, 1};
  return {c, need};
}

uint64_t char_width(char32_t c, uint64_t col, uint64_t tab) {
  // A tab reaches to the next stop: at column 5 with tab 4 it is 3 wide. tab must not be 0.
  if (c == '\t') return tab - (col % tab);
  // Control characters, CR and LF included, count as one column.
  if (c < 0xA0) return 1;
  const UChar32 u = static_cast<UChar32>(c);
  const int8_t category = u_charType(u);
  // Comes before the zero-width test, so an unassigned code point keeps a cell even if it is
  // marked ignorable.
  if (category == U_UNASSIGNED || category == U_PRIVATE_USE_CHAR) return 1;
  if (c == 0x17D8) return 3;
  const int hangul = u_getIntPropertyValue(u, UCHAR_HANGUL_SYLLABLE_TYPE);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
      u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || hangul == U_HST_VOWEL_JAMO ||
      hangul == U_HST_TRAILING_JAMO)
    return 0;
  // Must come before the emoji test, which would give them two cells.
  if (c >= 0x1F1E6 && c <= 0x1F1FF) return 1;  // regional indicators: one cell each
  const int east_asian = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ||
      u_hasBinaryProperty(u, UCHAR_EMOJI_PRESENTATION))
    return 2;
  return 1;
}

Io<LineExtent> line_extent(const Snapshot& snapshot, uint64_t line, uint64_t start) {
  LineExtent extent;
  const ByteSource& reader = snapshot.reader();
  if (snapshot.edited()) {
    auto next = snapshot.line_start(line + 1);
    if (!next) return std::unexpected(next.error());
    if (*next) {
      // The next line starts one byte after the LF, so the LF is at that start minus 1.
      extent.end = **next - 1;
      extent.has_break = true;
    } else {
      extent.end = reader.len();
    }
  } else {
    const LineIndex& index = *snapshot.index();
    // The binary search relies on long_lines being sorted by line. A hit gives the end without
    // reading the line.
    auto it = std::lower_bound(index.long_lines.begin(), index.long_lines.end(), line,
                               [](const LongLine& l, uint64_t v) { return l.line < v; });
    if (it != index.long_lines.end() && it->line == line) {
      extent.end = it->end;
      extent.has_break = extent.end < index.total;
    } else if (line < index.line_breaks) {
      // A line with a break that is not among the long ones is expected to end within this limit,
      // so the search for its LF is bounded.
      const uint64_t limit = saturating_add(start, index.config.long_line_bytes + 1);
      std::string block(65536, '\0');
      uint64_t pos = start;
      extent.has_break = true;
      extent.end = limit;
      while (pos < limit) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(65536, limit - pos));
        auto got = reader.read_at(pos, block.data(), want);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
          extent.end = pos;
          break;
        }
        if (const void* hit = std::memchr(block.data(), '\n', *got)) {
          extent.end = pos + static_cast<uint64_t>(static_cast<const char*>(hit) - block.data());
          break;
        }
        pos += *got;
      }
    } else {
      // The last line known to the index ends, for now, where scanning has got to.
      extent.end = index.scanned;
    }
  }
  extent.content_end = extent.end;
  if (extent.end > start) {
    char before = 0;
    auto got = reader.read_at(extent.end - 1, &before, 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 1 && before == '\r') extent.content_end = extent.end - 1;
  }
  return extent;
}

// next_start is set only when the line has a break, and has_next only when the index also knows
// the following line, so check has_next before using next_start.
Io<LineRecord> line_record(const Snapshot& snapshot, uint64_t line, uint64_t start) {
  auto extent = line_extent(snapshot, line, start);
  if (!extent) return std::unexpected(extent.error());
  LineRecord record{line, start, extent->content_end, false, 0};
  if (extent->has_break) {
    record.has_next = line + 1 <= snapshot.known_line_breaks();
    record.next_start = extent->end + 1;
  }
  return record;
}

// Stops at the first character whose cells reach past the target, so pos and col are the start of
// the character covering it; col may be below the target for a wide character or tab. Without a
// target it measures everything. start_col must not exceed the target, since the run branch
// subtracts one from the other.
ColumnScan scan_to_column(std::string_view bytes, uint64_t start_col, uint64_t tab, bool final,
                          std::optional<uint64_t> target, Encoding encoding) {
  ColumnScan scan;
  scan.col = start_col;
  const uint64_t t = target.value_or(UINT64_MAX);
  while (scan.pos < bytes.size()) {
    size_t run = 0;
    while (scan.pos + run < bytes.size()) {
      const unsigned char b = static_cast<unsigned char>(bytes[scan.pos + run]);
      // Printable ASCII is one byte and one column each, so a whole run is added without decoding.
      if (b < 0x20 || b > 0x7E) break;
      ++run;
    }
    if (run > 0) {
      // With column 0, a run of 5 and target 3, pos and col both become 3 and the last character
      // passed is at column 2.
      if (scan.col + run > t) {
        if (t > scan.col) scan.last_char_col = t - 1;
        scan.pos += t - scan.col;
        scan.col = t;
        scan.found = true;
        return scan;
      }
      scan.last_char_col = scan.col + run - 1;
      scan.col += run;
      scan.pos += run;
      continue;
    }
    const DecodedChar d = decode_char(bytes.substr(scan.pos), final, encoding);
    // pos stays before the cut character, so the caller can read again from there.
    if (d.incomplete) return scan;
    const uint64_t w = char_width(d.c, scan.col, tab);
    // Marks are passed without a target check, so a stop falls after the marks of the character
    // before it.
    if (w == 0) {
      scan.pos += d.len;
      continue;
    }
    if (scan.col + w > t) {
      scan.found = true;
      return scan;
    }
    scan.last_char_col = scan.col;
    scan.col += w;
    scan.pos += d.len;
  }
  return scan;
}

namespace {

uint64_t short_column(std::string_view bytes, uint64_t tab, Encoding encoding) {
  uint64_t col = 0;
  for (size_t at = 0; at < bytes.size();) {
    const DecodedChar d = decode_char(bytes.substr(at), true, encoding);
    col += char_width(d.c, col, tab);
    at += d.len;
  }
  return col;
}

}  // namespace

// The caller must hold column_caches_mutex. Clearing the full map destroys the other entries, so a
// reference from an earlier call must not be used after this one.
ColumnCache& column_cache_for(LargeSession& session, uint64_t line, uint64_t start, uint64_t length,
                              uint64_t tab, Encoding encoding) {
  auto& map = session.column_caches;
  auto it = map.find(line);
  if (it == map.end()) {
    if (map.size() >= 64) map.clear();
    it = map.emplace(line, ColumnCache{}).first;
  }
  ColumnCache& cache = it->second;
  // An entry is reused only if the line still has the same bounds, tab width and encoding. The
  // lookups step back from upper_bound, so there must be at least one checkpoint.
  if (cache.line_start != start || cache.length != length || cache.tab_width != tab ||
      cache.encoding != encoding || cache.checkpoints.empty()) {
    cache = ColumnCache{};
    cache.line_start = start;
    cache.length = length;
    cache.tab_width = tab;
    cache.encoding = encoding;
  }
  return cache;
}

// Measures one more block and returns whether it got further; callers stop their loops on false.
Io<bool> extend_column_cache(ColumnCache& cache, const TextView& view) {
  if (cache.scanned >= cache.length) return false;
  auto bytes = read_bytes(view, cache.line_start + cache.scanned,
                          std::min<uint64_t>(cache.length - cache.scanned, kShortLineBytes));
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->empty()) return false;
  // Recorded before the scan, so it marks the start of this block. The checkpoint for position 0
  // is there from the beginning.
  if (cache.scanned > 0) cache.checkpoints.emplace_back(cache.scanned, cache.col);
  const bool final = cache.scanned + bytes->size() >= cache.length;
  const ColumnScan scan =
      scan_to_column(*bytes, cache.col, cache.tab_width, final, std::nullopt, cache.encoding);
  if (scan.last_char_col) cache.last_char_col = scan.last_char_col;
  // Advances by what was decoded, not by what was read: a character cut at the block's end is read
  // again as the start of the next block, so checkpoints do not split it.
  cache.scanned += scan.pos;
  cache.col = scan.col;
  return scan.pos > 0;
}

Io<uint64_t> column_of(LargeSession& session, const Snapshot& snapshot, uint64_t line,
                       uint64_t start, uint64_t offset, uint64_t tab) {
  const TextView view = text_view(session, snapshot);
  const uint64_t d = offset > start ? offset - start : 0;
  // The distance from the line start decides here, so an offset near the start of a very long line
  // needs neither cache nor lock.
  if (d <= kShortLineBytes) {
    auto bytes = read_bytes(view, start, d);
    if (!bytes) return std::unexpected(bytes.error());
    return short_column(*bytes, tab, view.encoding);
  }
  auto extent = line_extent(snapshot, line, start);
  if (!extent) return std::unexpected(extent.error());
  const uint64_t length = extent->content_end - start;
  std::lock_guard lock(session.column_caches_mutex);
  ColumnCache& cache = column_cache_for(session, line, start, length, tab, view.encoding);
  // An offset past the content is measured at the content end.
  const uint64_t h = std::min(length, d);
  while (cache.scanned < h) {
    auto progressed = extend_column_cache(cache, view);
    if (!progressed) return std::unexpected(progressed.error());
    if (!*progressed) break;
  }
  // Takes the last checkpoint at or before h, which leaves only the stretch after it to measure
  // again.
  auto checkpoint = std::prev(std::upper_bound(
      cache.checkpoints.begin(), cache.checkpoints.end(), h,
      [](uint64_t v, const std::pair<uint64_t, uint64_t>& c) { return v < c.first; }));
  auto bytes = read_bytes(view, start + checkpoint->first, h - checkpoint->first);
  if (!bytes) return std::unexpected(bytes.error());
  return scan_to_column(*bytes, checkpoint->second, tab, true, std::nullopt, view.encoding).col;
}

// Returns the position within the line and the column of the character covering target. If the
// line ends first, the position is normally the line's length, which offset_at_column takes as
// past the end.
Io<std::pair<uint64_t, uint64_t>> locate_column(ColumnCache& cache, const TextView& view,
                                                uint64_t target) {
  while (cache.scanned < cache.length && cache.col <= target) {
    auto progressed = extend_column_cache(cache, view);
    if (!progressed) return std::unexpected(progressed.error());
    if (!*progressed) break;
  }
  // Searches by column this time; the chosen checkpoint's column is at most target, as
  // scan_to_column requires.
  auto checkpoint = std::prev(std::upper_bound(
      cache.checkpoints.begin(), cache.checkpoints.end(), target,
      [](uint64_t v, const std::pair<uint64_t, uint64_t>& c) { return v < c.second; }));
  uint64_t p = checkpoint->first;
  uint64_t c = checkpoint->second;
  for (;;) {
    if (p >= cache.length) break;
    auto bytes = read_bytes(view, cache.line_start + p,
                            std::min<uint64_t>(cache.length - p, kShortLineBytes));
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) break;
    const bool final = p + bytes->size() >= cache.length;
    const ColumnScan scan =
        scan_to_column(*bytes, c, cache.tab_width, final, target, cache.encoding);
    if (scan.found) return std::pair{p + scan.pos, scan.col};
    if (scan.pos == 0) break;
    p += scan.pos;
    c = scan.col;
  }
  return std::pair{std::min(cache.length, p), c};
}

// Compares with the column where the last visible character starts, and stops measuring as soon as
// one starts at or after column.
Io<bool> reaches_column(ColumnCache& cache, const TextView& view, uint64_t column) {
  while (cache.scanned < cache.length && !(cache.last_char_col && *cache.last_char_col >= column)) {
    auto progressed = extend_column_cache(cache, view);
    if (!progressed) return std::unexpected(progressed.error());
    if (!*progressed) break;
  }
  return cache.last_char_col && *cache.last_char_col >= column;
}

// width must be above 0, or the inner loop would not end. Each entry in starts is the byte and
// column of the character that first reaches into that row.
WrapRows wrap_rows(std::string_view content, uint64_t tab, uint64_t width, Encoding encoding) {
  WrapRows rows;
  rows.starts.emplace_back(0, 0);
  uint64_t col = 0;
  uint64_t last = 0;
  for (size_t at = 0; at < content.size();) {
    const DecodedChar d = decode_char(content.substr(at), true, encoding);
    const uint64_t w = char_width(d.c, col, tab);
    if (w > 0) {
      const uint64_t end = col + w;
      while (rows.starts.size() * width < end) rows.starts.emplace_back(at, col);
      last = col;
    }
    col += w;
    at += d.len;
  }
  // Rows are counted by where the last character starts, the same rule as for long lines. With
  // width 10, a two-cell character at column 9 that ends the line adds an entry to starts, but
  // count stays 1. An empty line has one row.
  rows.count = std::min<uint64_t>(last / width + 1, rows.starts.size());
  rows.total_width = col;
  return rows;
}

// The result is capped at limit, so a caller that needs only a few rows does not pay for measuring
// a very long line in full.
Io<uint64_t> rows_in_line(LargeSession& session, const TextView& view, const LineRecord& record,
                          uint64_t limit, uint64_t width, uint64_t tab) {
  const uint64_t length = record.content_end - record.start;
  if (length <= kShortLineBytes) {
    auto bytes = read_bytes(view, record.start, length);
    if (!bytes) return std::unexpected(bytes.error());
    return std::min(limit, wrap_rows(*bytes, tab, width, view.encoding).count);
  }
  std::lock_guard lock(session.column_caches_mutex);
  ColumnCache& cache =
      column_cache_for(session, record.line, record.start, length, tab, view.encoding);
  if (limit > 0) {
    // A character at or past the first column of row limit - 1 proves that there are enough rows.
    // For limit 3 and width 10 that is column 20.
    auto reaches = reaches_column(cache, view, (limit - 1) * width);
    if (!reaches) return std::unexpected(reaches.error());
    if (*reaches) return limit;
  }
  for (;;) {
    auto progressed = extend_column_cache(cache, view);
    if (!progressed) return std::unexpected(progressed.error());
    if (!*progressed) break;
  }
  if (!cache.last_char_col) return std::min<uint64_t>(limit, 1);
  return std::min(limit, *cache.last_char_col / width + 1);
}

Lookup<RowPosition> row_step(LargeSession& session, const Snapshot& snapshot, const TextView& view,
                             uint64_t line, uint64_t row, int64_t delta, uint64_t width,
                             uint64_t tab) {
  auto start = snapshot.line_start(line);
  if (!start) return std::unexpected(start.error());
  if (!*start) return std::nullopt;
  uint64_t s = **start;
  auto rec = line_record(snapshot, line, s);
  if (!rec) return std::unexpected(rec.error());
  auto rows = rows_in_line(session, view, *rec, saturating_add(row, 1), width, tab);
  if (!rows) return std::unexpected(rows.error());
  // A row beyond the line's last one is pulled back to the last.
  uint64_t r = std::min(*rows - 1, row);
  if (delta == 0) return RowPosition{line, r, s};
  if (delta > 0) {
    const uint64_t t = saturating_add(r, static_cast<uint64_t>(delta));
    // Only t + 1 rows matter for deciding whether the target is still in this line.
    auto n = rows_in_line(session, view, *rec, saturating_add(t, 1), width, tab);
    if (!n) return std::unexpected(n.error());
    if (t < *n) return RowPosition{line, t, s};
    if (!rec->has_next) return RowPosition{line, *n - 1, s};
    // Rows left after this line: from row 1 of 3, a delta of 4 gives t = 5 and k = 2, the third
    // row of the following line if it has that many.
    uint64_t k = t - *n;
    for (;;) {
      line += 1;
      s = rec->next_start;
      rec = line_record(snapshot, line, s);
      if (!rec) return std::unexpected(rec.error());
      // The first row exists in every line, so the line need not be measured.
      if (k == 0) return RowPosition{line, 0, s};
      n = rows_in_line(session, view, *rec, saturating_add(k, 1), width, tab);
      if (!n) return std::unexpected(n.error());
      if (k < *n) return RowPosition{line, k, s};
      if (!rec->has_next) return RowPosition{line, *n - 1, s};
      k -= *n;
    }
  }
  // INT64_MIN has no positive counterpart, so its magnitude is written out.
  uint64_t k = delta == INT64_MIN ? uint64_t{1} << 63 : static_cast<uint64_t>(-delta);
  if (k <= r) return RowPosition{line, r - k, s};
  for (;;) {
    if (line == 0) return RowPosition{0, 0, s};
    const uint64_t previous = line - 1;
    auto ps = snapshot.line_start(previous);
    if (!ps) return std::unexpected(ps.error());
    if (!*ps) return RowPosition{line, 0, s};
    auto prec = line_record(snapshot, previous, **ps);
    if (!prec) return std::unexpected(prec.error());
    // Going up counts from the bottom row, so the full row count is needed.
    auto n = rows_in_line(session, view, *prec, UINT64_MAX, width, tab);
    if (!n) return std::unexpected(n.error());
    // Uses up r rows to the top of this line and one more to cross into the line above, so it must
    // run before r changes. From row 1 with k = 3, k becomes 1; if the line above has 3 rows, r is
    // 2 and the result is row 1.
    k = k - r - 1;
    r = *n - 1;
    line = previous;
    s = **ps;
    if (k <= r) return RowPosition{line, r - k, s};
  }
}

}  // namespace uvo::large
