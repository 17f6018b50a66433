#pragma once
// The shown part of a matching line: long lines are cut to a window of at most 600 bytes around
// the first match, and match spans become UTF-16 ranges, the positions the front end counts in.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regex/regex.hpp"

namespace uvo {

// UTF-16 code units of UTF-8 text: characters of 1 to 3 bytes count 1, of 4 bytes 2.
uint32_t utf16_units(std::string_view utf8);

struct LineExcerpt {
  std::string text;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [start, end) in UTF-16 units of text
  uint32_t offset = 0;                                // UTF-16 units of the line before text
};

// `line` may still hold its line break; `spans` are byte spans in it, ascending.
LineExcerpt line_excerpt(std::string_view line, const std::vector<RegexSpan>& spans);

}  // namespace uvo
