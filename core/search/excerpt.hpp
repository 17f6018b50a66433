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

// UTF-16 units of a line's prefixes, counted on (or back) from the last place asked: for many
// places along one long line, each costs its distance from the one before, not from the start.
class PrefixUnits {
 public:
  explicit PrefixUnits(std::string_view line) : line_(line) {}
  uint32_t at(size_t byte);

 private:
  std::string_view line_;
  size_t at_ = 0;
  uint32_t units_ = 0;
};

// `line` may still hold its line break; `spans` are byte spans in it, ascending.
LineExcerpt line_excerpt(std::string_view line, const std::vector<RegexSpan>& spans);
// The same, the line's prefixes counted by `units`, made for this line.
LineExcerpt line_excerpt(std::string_view line, const std::vector<RegexSpan>& spans, PrefixUnits& units);

}  // namespace uvo
