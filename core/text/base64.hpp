#pragma once
// Standard base64, the form known_hosts and key lines, images in JSON and a desktop page's pushes
// use. The encoder writes "=" padding and no line breaks straight onto the end of a string that
// may be large (a push of many megabytes): one pass, three bytes to four characters at a time.

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// A character's six bits in the standard alphabet; -1 for any other character.
int base64_value(char c);

void append_base64(std::string& out, std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet; "=" padding optional; carriage returns and line feeds skipped. Nothing for
// any other character or a broken length.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace uvo
