#pragma once
// Display columns: how a line's bytes become characters in the session's encoding, how many
// cells each takes, which column an offset lies in, which byte holds a column, how a line wraps
// into rows and how to step rows across lines. Lines longer than 64 KiB are measured block by
// block through the session's ColumnCache, never read whole.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "large/column_cache.hpp"
#include "large/session.hpp"

namespace uvo::large {

inline constexpr uint64_t kShortLineBytes = 65536;

struct TextView {
  const ByteSource* source = nullptr;
  Encoding encoding = Encoding::Utf8;
};
TextView text_view(const LargeSession& session, const Snapshot& snapshot);

struct DecodedChar {
  char32_t c = 0;
  size_t len = 0;
  bool incomplete = false;
};
DecodedChar decode_char(std::string_view bytes, bool final, Encoding encoding);

uint64_t char_width(char32_t c, uint64_t col, uint64_t tab);

struct LineExtent {
  uint64_t end = 0;
  uint64_t content_end = 0;
  bool has_break = false;
};
Io<LineExtent> line_extent(const Snapshot& snapshot, uint64_t line, uint64_t start);

struct LineRecord {
  uint64_t line = 0;
  uint64_t start = 0;
  uint64_t content_end = 0;
  bool has_next = false;
  uint64_t next_start = 0;
};
Io<LineRecord> line_record(const Snapshot& snapshot, uint64_t line, uint64_t start);

struct ColumnScan {
  std::optional<uint64_t> last_char_col;
  uint64_t pos = 0;
  uint64_t col = 0;
  bool found = false;
};
ColumnScan scan_to_column(std::string_view bytes, uint64_t start_col, uint64_t tab, bool final,
                          std::optional<uint64_t> target, Encoding encoding);

Io<uint64_t> column_of(LargeSession& session, const Snapshot& snapshot, uint64_t line,
                       uint64_t start, uint64_t offset, uint64_t tab);

// The line's cache entry (fresh when its inputs changed); the caller holds column_caches_mutex.
ColumnCache& column_cache_for(LargeSession& session, uint64_t line, uint64_t start, uint64_t length,
                              uint64_t tab, Encoding encoding);
Io<bool> extend_column_cache(ColumnCache& cache, const TextView& view);
// (pos from the line start, column at pos) of the character that holds column target.
Io<std::pair<uint64_t, uint64_t>> locate_column(ColumnCache& cache, const TextView& view,
                                                uint64_t target);
Io<bool> reaches_column(ColumnCache& cache, const TextView& view, uint64_t column);

struct WrapRows {
  std::vector<std::pair<uint64_t, uint64_t>> starts;  // (byte index, column)
  uint64_t count = 1;
  uint64_t total_width = 0;
};
WrapRows wrap_rows(std::string_view content, uint64_t tab, uint64_t width, Encoding encoding);

Io<uint64_t> rows_in_line(LargeSession& session, const TextView& view, const LineRecord& record,
                          uint64_t limit, uint64_t width, uint64_t tab);

struct RowPosition {
  uint64_t line = 0;
  uint64_t row = 0;
  uint64_t start = 0;
  bool operator==(const RowPosition&) const = default;
};
Lookup<RowPosition> row_step(LargeSession& session, const Snapshot& snapshot, const TextView& view,
                             uint64_t line, uint64_t row, int64_t delta, uint64_t width,
                             uint64_t tab);

}  // namespace uvo::large
