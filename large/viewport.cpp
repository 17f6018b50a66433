/*
 * Builds the rows of a view: viewport_rows takes a snapshot, finds the first line or wrapped row
 * and lets Builder turn line after line into rows. build_row_text lays out the characters inside a
 * column window, row_matches runs the current search, row_highlights maps its hits to positions in
 * the drawn text, and assemble_row packs the result. Lines up to kShortLineBytes are read whole;
 * longer ones are read in slices located through the session's column cache, under its mutex. One
 * snapshot serves all rows of a reply.
 */
#include "large/viewport.hpp"
#include "platform/utf8.hpp"

#include <algorithm>

namespace uvo::large {

namespace {

using Matches = std::vector<std::pair<uint64_t, uint64_t>>;

// The matches of one row. An expression that runs into the engine's limits keeps the matches
// found before it and leaves its reason in limit: the row still draws. Once limit is set no
// later row is matched: a runaway expression would spend the engine's whole budget on each.
Io<Matches> row_matches(std::string_view bytes, const std::shared_ptr<const CompiledQuery>& query,
                        Encoding encoding, std::optional<std::string>& limit) {
  Matches out;
  if (!query || limit) return out;
  Matcher matcher(query);
  DecodedWindow decoded;
  std::string_view haystack = bytes;
  const bool decode = encoding != Encoding::Utf8;
  if (decode) {
    // The matcher gets decoded text for the other encodings, so its hits are mapped back: callers
    // receive offsets into the original bytes.
    decoded = decode_window(bytes, encoding);
    haystack = decoded.text;
  }
  // pos may equal the size, so that an empty match at the very end is found. An empty match moves
  // pos one past its start, otherwise the loop would stand still.
  for (size_t pos = 0; pos <= haystack.size();) {
    auto found = matcher.find(haystack, pos);
    if (!found) {
      if (!limit) limit = found.error().text();
      break;
    }
    if (!*found) break;
    const Match m = **found;
    out.emplace_back(decode ? to_window(decoded.map, m.start) : m.start,
                     decode ? to_window(decoded.map, m.end) : m.end);
    pos = m.end > m.start ? m.end : m.start + 1;
  }
  return out;
}

ViewportRow assemble_row(const LineRecord& record, uint64_t row, uint64_t first_col,
                         uint64_t data_start, RowText text,
                         std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> highlights) {
  ViewportRow out;
  // A run is {characters, bytes each, text positions each, width each}, and equal neighbours share
  // one. The characters a, b and a euro sign of width 1 give {2,1,1,1} and {1,3,1,1} in UTF-8. The
  // last character has no successor, so end_byte and count close it.
  for (size_t j = 0; j < text.char_map.size(); ++j) {
    const uint64_t next_byte =
        j + 1 < text.char_map.size() ? text.char_map[j + 1].first : text.end_byte;
    const uint32_t next_unit =
        j + 1 < text.char_map.size() ? text.char_map[j + 1].second : text.count;
    const std::array<uint32_t, 4> run{1, static_cast<uint32_t>(next_byte - text.char_map[j].first),
                                      next_unit - text.char_map[j].second, text.widths[j]};
    if (!out.runs.empty() && out.runs.back()[1] == run[1] && out.runs.back()[2] == run[2] &&
        out.runs.back()[3] == run[3])
      out.runs.back()[0] += 1;
    else
      out.runs.push_back(run);
  }
  out.text_start =
      text.char_map.empty() ? record.content_end : data_start + text.char_map.front().first;
  out.start_col = text.first_col;
  out.byte_len = record.content_end - record.start;
  out.line = record.line;
  out.start = record.start;
  out.row = row;
  out.first_col = first_col;
  out.text = std::move(text.text);
  out.wide = std::move(text.wide);
  out.highlights = std::move(highlights);
  return out;
}

// Turns byte ranges into ranges of positions in the drawn text. With characters at bytes 10, 11
// and 12, a match 8..11 covers position 0 only, yet it is reported with its true start, data_start
// + 8. Matches must come in ascending order for the break to hold. An empty match yields no
// highlight, because both its ends fall on the same position.
std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> row_highlights(const Matches& matches,
                                                                     uint64_t data_start,
                                                                     const RowText& text) {
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> out;
  if (text.char_map.empty()) return out;
  const uint64_t first = text.char_map.front().first;
  const uint64_t last = text.char_map.back().first;
  auto position_at = [&](uint64_t byte) {
    auto it = std::lower_bound(text.char_map.begin(), text.char_map.end(), byte,
                               [](const auto& e, uint64_t v) { return e.first < v; });
    return it == text.char_map.end() ? text.count : it->second;
  };
  for (const auto& [start, end] : matches) {
    if (end <= first) continue;
    if (start > last) break;
    const uint32_t s = position_at(start);
    const uint32_t t = position_at(end);
    if (s < t) out.emplace_back(s, t - s, data_start + start);
  }
  return out;
}

Io<std::string> read_range(const TextView& view, uint64_t offset, uint64_t count) {
  std::string bytes(count, '\0');
  auto got = read_fully(*view.source, offset, bytes.data(), bytes.size());
  if (!got) return std::unexpected(got.error());
  // Fewer bytes can come back than were asked for; without the cut the zero fill would pass for
  // text.
  bytes.resize(*got);
  return bytes;
}

// A slice of a long line: offset is the document position of its first byte, col the column where
// that byte starts, and reaches_end tells whether the slice runs to the end of the line's content.
struct LongWindow {
  std::string bytes;
  uint64_t offset = 0;
  uint64_t col = 0;
  bool reaches_end = false;
};

Io<LongWindow> long_line_window(ColumnCache& cache, const TextView& view, uint64_t s, uint64_t ce,
                                uint64_t column, uint64_t n) {
  auto located = locate_column(cache, view, column);
  if (!located) return std::unexpected(located.error());
  const auto [pos, c] = *located;
  const uint64_t length = ce - s;
  // Four bytes per column allow for the longest UTF-8 character: 80 columns ask for at most 328
  // bytes, however long the line is. The comparison keeps the unsigned subtraction from wrapping
  // around.
  const uint64_t want = std::min(length > pos ? length - pos : 0, n * 4 + 8);
  auto bytes = read_range(view, s + pos, want);
  if (!bytes) return std::unexpected(bytes.error());
  const bool reaches_end = pos + bytes->size() >= length;
  return LongWindow{std::move(*bytes), s + pos, c, reaches_end};
}

// session and snapshot are held by reference and must outlive the builder, which serves a single
// reply.
struct Builder {
  LargeSession& session;
  const Snapshot& snapshot;
  TextView view;
  uint64_t tab;
  std::shared_ptr<const CompiledQuery> query;
  std::optional<std::string> match_limit;  // the first row's limit, said once per reply

  Io<ViewportRow> unwrapped(const LineRecord& record, const ViewportReq& request) {
    const RowWindow window{request.first_col, request.cols, tab, view.encoding, false};
    const uint64_t length = record.content_end - record.start;
    if (length <= kShortLineBytes) {
      auto content = read_range(view, record.start, length);
      if (!content) return std::unexpected(content.error());
      // Without wrapping the layout walks on to the end of the bytes, so end_col is the width of
      // the whole line and not just of the window.
      RowText text = build_row_text(*content, 0, 0, true, window);
      auto matches = row_matches(*content, query, view.encoding, match_limit);
      if (!matches) return std::unexpected(matches.error());
      auto highlights = row_highlights(*matches, record.start, text);
      const uint64_t width = text.end_col;
      ViewportRow row = assemble_row(record, 0, request.first_col, record.start, std::move(text),
                                     std::move(highlights));
      row.width = width;
      row.more_left = request.first_col > 0 && width > 0;
      row.more_right = width > request.first_col + request.cols;
      return row;
    }
    // The cache belongs to the session and is used by reference, so the lock is held until the row
    // is finished.
    std::lock_guard lock(session.column_caches_mutex);
    ColumnCache& cache =
        column_cache_for(session, record.line, record.start, length, tab, view.encoding);
    auto long_window = long_line_window(cache, view, record.start, record.content_end,
                                        request.first_col, request.cols);
    if (!long_window) return std::unexpected(long_window.error());
    RowText text =
        build_row_text(long_window->bytes, 0, long_window->col, long_window->reaches_end, window);
    auto matches = row_matches(long_window->bytes, query, view.encoding, match_limit);
    if (!matches) return std::unexpected(matches.error());
    auto highlights = row_highlights(*matches, long_window->offset, text);
    const uint64_t end_col = text.end_col;
    ViewportRow row = assemble_row(record, 0, request.first_col, long_window->offset,
                                   std::move(text), std::move(highlights));
    // The full width is known only once the cache has scanned the whole line; until then the field
    // keeps its default.
    if (cache.scanned >= cache.length) row.width = cache.col;
    row.more_left = request.first_col > 0;
    // end_col covers just the slice here, so an unread remainder also counts as more to the right.
    row.more_right = end_col > request.first_col + request.cols || !long_window->reaches_end;
    return row;
  }

  Io<void> wrapped(const LineRecord& record, uint64_t first_row, uint64_t wanted, uint64_t w,
                   std::vector<ViewportRow>& out) {
    const uint64_t length = record.content_end - record.start;
    if (length <= kShortLineBytes) {
      auto content = read_range(view, record.start, length);
      if (!content) return std::unexpected(content.error());
      const WrapRows rows = wrap_rows(*content, tab, w, view.encoding);
      // One list of matches serves all rows of the line: build_row_text starts at byte b but
      // counts offsets from the line's start, so a match across a row border is highlighted in
      // both rows.
      auto matches = row_matches(*content, query, view.encoding, match_limit);
      if (!matches) return std::unexpected(matches.error());
      for (uint64_t i = first_row; i < std::min(saturating_add(first_row, wanted), rows.count);
           ++i) {
        const auto [b, c] = rows.starts[i];
        RowText text =
            build_row_text(*content, b, c, true, RowWindow{i * w, w, tab, view.encoding, true});
        auto highlights = row_highlights(*matches, record.start, text);
        ViewportRow row =
            assemble_row(record, i, i * w, record.start, std::move(text), std::move(highlights));
        row.width = rows.total_width;
        row.more_left = i > 0;
        row.more_right = i + 1 < rows.count;
        out.push_back(std::move(row));
      }
      return {};
    }
    std::lock_guard lock(session.column_caches_mutex);
    ColumnCache& cache =
        column_cache_for(session, record.line, record.start, length, tab, view.encoding);
    bool exists = true;
    // Row 0 needs no check. A later first_row may lie past the line's end, and then no row is
    // added.
    if (first_row > 0) {
      auto reaches = reaches_column(cache, view, first_row * w);
      if (!reaches) return std::unexpected(reaches.error());
      exists = *reaches;
    }
    for (uint64_t i = first_row, made = 0; exists && made < wanted; ++i, ++made) {
      auto long_window = long_line_window(cache, view, record.start, record.content_end, i * w, w);
      if (!long_window) return std::unexpected(long_window.error());
      RowText text =
          build_row_text(long_window->bytes, 0, long_window->col, long_window->reaches_end,
                         RowWindow{i * w, w, tab, view.encoding, true});
      auto matches = row_matches(long_window->bytes, query, view.encoding, match_limit);
      if (!matches) return std::unexpected(matches.error());
      auto highlights = row_highlights(*matches, long_window->offset, text);
      ViewportRow row = assemble_row(record, i, i * w, long_window->offset, std::move(text),
                                     std::move(highlights));
      auto next = reaches_column(cache, view, (i + 1) * w);
      if (!next) return std::unexpected(next.error());
      if (cache.scanned >= cache.length) row.width = cache.col;
      row.more_left = i > 0;
      row.more_right = *next;
      out.push_back(std::move(row));
      exists = *next;
    }
    return {};
  }
};

}  // namespace

// viewport_rows does not call this and takes its request as given, apart from raising a tab width
// of 0 to 1, so the limits have to be applied beforehand. Together rows and before allow 1000
// rows. A wrap width of at least 2 leaves room for a wide character.
ViewportReq with_viewport_limits(ViewportReq request) {
  request.rows = std::min<uint32_t>(request.rows, 500);
  request.cols = std::min<uint32_t>(request.cols, 2000);
  request.tab_width = std::clamp<uint32_t>(request.tab_width, 1, 16);
  if (request.wrap) request.wrap = std::clamp<uint32_t>(*request.wrap, 2, 2000);
  request.skip_rows = std::clamp<int64_t>(request.skip_rows, -10000, 10000);
  request.before = std::min<uint32_t>(request.before, 500);
  return request;
}

// Lays out the characters that touch the columns from w0 up to but not including w1, beginning at
// byte a, which stands at column c0. A character reported as incomplete ends the row before it.
// char_map pairs the byte offset of each shown character with its position in out.text.
RowText build_row_text(std::string_view bytes, uint64_t a, uint64_t c0, bool final,
                       const RowWindow& window) {
  RowText out;
  const uint64_t w0 = window.first;
  const uint64_t w1 = window.first + window.width;
  uint64_t col = c0;
  uint64_t p = a;
  out.end_byte = a;
  bool previous_shown = w0 <= c0 && c0 < w1;
  bool any = false;
  while (p < bytes.size()) {
    const DecodedChar d = decode_char(bytes.substr(p), final, window.encoding);
    if (d.incomplete) break;
    const uint64_t w = char_width(d.c, col, window.tab);
    bool shown;
    if (w == 0) {
      // Characters of width 0 go with the one before them. They are handled ahead of the wrap
      // break, so those behind the last column still land in this row.
      shown = previous_shown;
    } else if (window.wrap) {
      if (col >= w1) break;
      shown = col + w > w0;
    } else {
      shown = col < w1 && col + w > w0;
    }
    if (shown) {
      out.char_map.emplace_back(p, out.count);
      out.widths.push_back(static_cast<uint32_t>(w));
      if (!any) out.first_col = col;
      any = true;
      if (d.c == '\t') {
        // Only the part of the tab inside the window is drawn: at column 8 with width 4, a window
        // from 10 to 20 gets two spaces, for columns 10 and 11.
        for (uint64_t k = std::max(col, w0); k < std::min(col + w, w1); ++k) {
          out.text.push_back(' ');
          ++out.count;
        }
      } else if (w == 2 && (col < w0 || (!window.wrap && col + 2 > w1))) {
        // Half of a wide character can't be drawn, so a space holds its visible column. At the
        // right edge this applies to unwrapped rows only: in a window from 0 to 10 one at column 9
        // becomes a space, while a wrapped row keeps it whole.
        out.text.push_back(' ');
        ++out.count;
      } else if (w == 2) {
        out.wide.push_back(out.count);
        append_utf8(out.text, d.c);
        ++out.count;
      } else {
        const bool control = d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F);
        append_utf8(out.text, control ? char32_t{0xFFFD} : d.c);
        ++out.count;
      }
      out.end_byte = p + d.len;
    }
    previous_shown = shown;
    col += w;
    p += d.len;
  }
  out.end_col = col;
  if (!any) out.first_col = col;
  return out;
}

Io<ViewportReply> viewport_rows(LargeSession& session, const ViewportReq& request) {
  Snapshot snapshot = read_snapshot(session);
  std::shared_ptr<const CompiledQuery> query;
  {
    // The lock covers just the copy of the shared pointer, which keeps the query alive if the
    // session's search changes while rows are built.
    std::lock_guard lock(session.search_mutex);
    if (session.current_search) query = session.current_search->compiled;
  }
  const uint64_t tab = std::max<uint32_t>(1, request.tab_width);
  Builder builder{session, snapshot, text_view(session, snapshot), tab, query, std::nullopt};
  ViewportReply reply;
  auto& rows = reply.lines;
  if (!request.wrap) {
    const uint64_t b = std::min<uint64_t>(request.first_line, request.before);
    const uint64_t wanted = uint64_t{request.rows} + b;
    uint64_t line = request.first_line - b;
    auto start = snapshot.line_start(line);
    if (!start) return std::unexpected(start.error());
    if (*start) {
      uint64_t s = **start;
      while (rows.size() < wanted) {
        auto record = line_record(snapshot, line, s);
        if (!record) return std::unexpected(record.error());
        auto row = builder.unwrapped(*record, request);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
        if (!record->has_next) break;
        line += 1;
        s = record->next_start;
      }
      reply.top = std::min<uint64_t>(b, rows.size());
    }
  } else {
    const uint64_t w = *request.wrap;
    auto top = row_step(session, snapshot, builder.view, request.first_line, request.first_row,
                        request.skip_rows, w, tab);
    if (!top) return std::unexpected(top.error());
    if (*top) {
      RowPosition from = **top;
      // The first step found the top row; this one goes back from there for the rows above it. If
      // it finds nothing, the reply begins at the top row itself.
      if (request.before > 0) {
        auto above = row_step(session, snapshot, builder.view, from.line, from.row,
                              -static_cast<int64_t>(request.before), w, tab);
        if (!above) return std::unexpected(above.error());
        if (*above) from = **above;
      }
      const uint64_t wanted = uint64_t{request.rows} + request.before;
      uint64_t line = from.line;
      uint64_t s = from.start;
      uint64_t first_row = from.row;
      while (rows.size() < wanted) {
        auto record = line_record(snapshot, line, s);
        if (!record) return std::unexpected(record.error());
        if (auto made = builder.wrapped(*record, first_row, wanted - rows.size(), w, rows); !made)
          return std::unexpected(made.error());
        if (!record->has_next) break;
        line += 1;
        s = record->next_start;
        first_row = 0;
      }
      // Fewer rows than before may lie above the top row, so its index is searched for and not
      // computed.
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].line == (*top)->line && rows[i].row == (*top)->row) {
          reply.top = i;
          break;
        }
    }
  }
  reply.match_limit = std::move(builder.match_limit);
  // The snapshot holds the index's read lock: the status is read after it is released.
  snapshot = Snapshot();
  // builder still refers to the emptied snapshot, so no row can be built from here on.
  reply.status = document_status(session);
  return reply;
}

}  // namespace uvo::large
