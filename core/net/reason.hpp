#pragma once
// The standard reason phrase of an HTTP status, for failure texts; empty for one not listed.

#include <string>

namespace uvo {

std::string http_reason_phrase(long status);

}  // namespace uvo
