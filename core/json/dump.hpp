#pragma once
// Serialising JSON for the bridge and for files: compact or indented, and never throwing on text
// that is not valid UTF-8 (such bytes become U+FFFD).

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace uvo {

std::string dump_json(const nlohmann::ordered_json& value);
std::string dump_json(const nlohmann::json& value);
std::string dump_json_pretty(const nlohmann::ordered_json& value, int indent = 2);

}  // namespace uvo
