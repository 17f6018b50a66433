#pragma once
// Small text helpers of the AI provider and agent tool code: trimming by the Unicode White_Space
// property and cutting a text after a number of Unicode scalar values.

#include <cstddef>
#include <string>
#include <string_view>

namespace uvo {

// The text without White_Space characters at either end (the text is UTF-8; invalid bytes are
// never taken for white space).
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);

// Whether a White_Space character occurs anywhere in the text.
bool holds_unicode_space(std::string_view text);

// The first `count` scalar values of valid UTF-8 text (the whole text when shorter).
std::string_view first_scalars(std::string_view text, size_t count);

}  // namespace uvo
