#pragma once
// The text side of replace in files: the expression built from a find's pattern, the
// replacement's group references, and replacing every match of a whole text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regex/regex.hpp"
#include "core/search/line_matcher.hpp"

namespace uvo {

// Multi-line, "." short of line breaks, words at \b boundaries; the engine's description of a
// refused pattern on failure.
std::expected<Regex, std::string> replace_expression(const FindPattern& pattern);

// The replacement for the match last found through `scratch`: "$$", "$name", "${name}", group
// numbers and names; a reference to nothing gives nothing, a "$" that starts none stays.
std::string expand_replacement(std::string_view replacement, const Regex& regex,
                               const RegexScratch& scratch, std::string_view subject);

struct ReplacedText {
  std::string text;
  uint64_t count = 0;
  // The expression ran into one of its limits: the matches after that point are unknown, so
  // `text` must not be used.
  bool limit_hit = false;
};

// The text with every match replaced, and the number of matches.
ReplacedText replace_all(const Regex& regex, std::string_view text, std::string_view replacement,
                         bool expand);

}  // namespace uvo
