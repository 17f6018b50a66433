#pragma once
// Viewport rows: for every repaint, the visible rows of a large document ready to draw (tabs
// expanded, unprintable characters replaced), with a compact map between text positions, byte
// offsets and columns, the wide characters, the search matches to highlight and whether the line
// goes on past the row's edges. One row per line cut to a column window, or rows wrapped at a
// fixed width.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "large/columns.hpp"
#include "large/search.hpp"

namespace uvo::large {

struct ViewportReq {
  uint64_t first_line = 0;
  uint32_t rows = 0;
  uint64_t first_col = 0;
  uint32_t cols = 0;
  uint32_t tab_width = 4;
  std::optional<uint32_t> wrap;
  uint64_t first_row = 0;
  int64_t skip_rows = 0;
  uint32_t before = 0;
};

// The limits the command applies before the engine sees a request.
ViewportReq with_viewport_limits(ViewportReq request);

struct ViewportRow {
  uint64_t line = 0;
  uint64_t row = 0;
  uint64_t start = 0;
  std::string text;
  uint64_t text_start = 0;
  uint64_t start_col = 0;
  std::vector<std::array<uint32_t, 4>> runs;  // count, bytes, units, cols
  uint64_t first_col = 0;
  std::optional<uint64_t> width;
  uint64_t byte_len = 0;
  bool more_left = false;
  bool more_right = false;
  std::vector<uint32_t> wide;
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> highlights;
};

struct ViewportReply {
  std::vector<ViewportRow> lines;
  uint64_t top = 0;
  StatusRecord status;
  // Why some rows lack highlights: the search's expression ran into the engine's limits.
  std::optional<std::string> match_limit;
};

struct RowWindow {
  uint64_t first = 0;
  uint64_t width = 0;
  uint64_t tab = 4;
  Encoding encoding = Encoding::Utf8;
  bool wrap = false;
};

struct RowText {
  std::string text;
  std::vector<uint32_t> wide;
  std::vector<std::pair<uint64_t, uint32_t>> char_map;  // (byte index, text position)
  std::vector<uint32_t> widths;
  uint64_t end_byte = 0;
  uint64_t first_col = 0;
  uint64_t end_col = 0;
  uint32_t count = 0;
};

RowText build_row_text(std::string_view bytes, uint64_t a, uint64_t c0, bool final,
                       const RowWindow& window);

Io<ViewportReply> viewport_rows(LargeSession& session, const ViewportReq& request);

}  // namespace uvo::large
