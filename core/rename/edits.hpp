#pragma once
// Replacements addressed the way the editor counts: 1-based lines and 0-based columns in UTF-16
// code units within a line. A list of them is applied to a text whole or not at all; each edit
// carries the text it expects, so a file that changed since the plan is refused, not spliced
// at the wrong place.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/read.hpp"

namespace uvo::rename {

struct Edit {
  uint32_t line = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  std::string old;
  std::string replacement;  // "new" in the JSON form
  // An object, or an array of the five values in field order.
  static std::expected<Edit, std::string> read(const Json& value);
};

// The byte offset of (line, column) given the text's line starts; none when the line does not
// exist or the column lies beyond the line's content (its line break excluded).
std::optional<uint64_t> line_col_offset(const std::vector<uint64_t>& starts, std::string_view text,
                                        uint32_t line, uint32_t col);

// The new text, or "line N is gone", "line N changed", "overlapping changes".
std::expected<std::string, std::string> apply_text_edits(std::string_view text,
                                                         const std::vector<Edit>& edits);

}  // namespace uvo::rename
