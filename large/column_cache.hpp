#pragma once
// The remembered measurement of one long line: a column checkpoint at the start of every 64 KiB
// block measured, so a request starts from the nearest one instead of the line start.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "large/encodings.hpp"

namespace uvo::large {

struct ColumnCache {
  std::optional<uint64_t> last_char_col;
  std::vector<std::pair<uint64_t, uint64_t>> checkpoints{{0, 0}};  // (pos, col)
  uint64_t line_start = 0;
  uint64_t length = 0;
  uint64_t tab_width = 4;
  Encoding encoding = Encoding::Utf8;
  uint64_t scanned = 0;
  uint64_t col = 0;
};

}  // namespace uvo::large
