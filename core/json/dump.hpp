#pragma once
// Serialising JSON for the bridge and for files: compact or indented. Strings are bytes: a
// byte that is not part of valid UTF-8 (a file name of another encoding) is written as the lone
// surrogate U+DC80 + byte ("\udce9"), which JavaScript keeps in a string and sends back the same
// way, and which parse_json reads back into that byte. Valid UTF-8 is written as it stands.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace uvo {

std::string dump_json(const nlohmann::ordered_json& value);
std::string dump_json(const nlohmann::json& value);
std::string dump_json_pretty(const nlohmann::ordered_json& value, int indent = 2);

// Appends `text` as a JSON string, escaped as dump_json escapes it; one pass, copying the runs
// between the characters that need escaping whole.
void append_json_string(std::string& out, std::string_view text);

}  // namespace uvo
