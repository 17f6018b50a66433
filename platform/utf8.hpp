#pragma once
// UTF-8 validation and the lossy conversion used wherever bytes of the system (paths, process
// output) become text for the bridge.

#include <string>
#include <string_view>

namespace uvo {

// Length of the longest valid UTF-8 prefix of bytes.
size_t utf8_valid_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

// Length of the valid UTF-8 sequence that starts at bytes[at], or 0 when none does.
size_t utf8_sequence_at(std::string_view bytes, size_t at);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t c);

// Invalid sequences are replaced by U+FFFD, one per maximal ill-formed subpart (WHATWG/Unicode).
std::string utf8_lossy(std::string_view bytes);

}  // namespace uvo
