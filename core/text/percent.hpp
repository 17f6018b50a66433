#pragma once
// Percent-decoding of request paths, query values and headers: "%" followed by two hexadecimal
// digits becomes that byte; anything else, an incomplete escape included, stays as it is. The
// result is bytes; callers that need text read it as UTF-8 themselves.

#include <string>
#include <string_view>

namespace uvo {

std::string percent_decode(std::string_view s);

}  // namespace uvo

namespace uvo {

// Percent-encodes every byte of a URL path except the unreserved characters of RFC 3986 and
// "/", which keeps separating segments: "a b/c#1" becomes "a%20b/c%231".
std::string percent_encode_path(std::string_view s);

}  // namespace uvo
