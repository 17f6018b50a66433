#pragma once
// The strict reader of analysis profiles: one JSON text into the `Rules` record, or one error
// text ("missing field `id` at line 3 column 1"). No comments, no trailing commas, at most 127
// arrays and objects open at once; every record also reads from its positional (array) form.

#include <expected>
#include <string>
#include <string_view>

#include "core/analysis/rules.hpp"

namespace uvo {

std::expected<Rules, std::string> read_profile(std::string_view text);

// The reading error of a section source whose "kind" names none of the four forms.
std::string unknown_source_kind_error(std::string_view kind);

}  // namespace uvo
