#pragma once
// How an error text quotes outside input: its start only, so a refusal of a huge value stays
// short and is made in time independent of the value's size.

#include <cstddef>
#include <string>
#include <string_view>

namespace uvo {

inline constexpr size_t kExcerptChars = 100;

// `text` when it has at most `max_chars` characters; otherwise its first `max_chars` characters
// (whole UTF-8 sequences) and "…".
std::string excerpt(std::string_view text, size_t max_chars = kExcerptChars);

}  // namespace uvo
