#pragma once
// Serialising JSON for the bridge and for files: compact or indented, and never throwing on text
// that is not valid UTF-8 (such bytes become U+FFFD).

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace uvo {

std::string dump_json(const nlohmann::ordered_json& value);
std::string dump_json(const nlohmann::json& value);
std::string dump_json_pretty(const nlohmann::ordered_json& value, int indent = 2);

// Appends `text` (valid UTF-8) as a JSON string, escaped as dump_json escapes it; one pass,
// copying the runs between the characters that need escaping whole.
void append_json_string(std::string& out, std::string_view text);

}  // namespace uvo
