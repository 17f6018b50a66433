#pragma once
// Percent-decoding of request paths, query values and headers: "%" followed by two hexadecimal
// digits becomes that byte; anything else, an incomplete escape included, stays as it is. The
// result is bytes; callers that need text read it as UTF-8 themselves.

#include <string>
#include <string_view>

namespace uvo {

std::string percent_decode(std::string_view s);

}  // namespace uvo
