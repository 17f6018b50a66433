#pragma once
// Settings that arrive from other computers are edited into the text of "settings.json" member by
// member, so that the user's comments, layout and member order stay; and the two JSON text forms
// that applying writes (pretty for whole files and setting values, compact for one-line lists).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sync/records.hpp"

namespace uvo::sync {

// Two-space indents, one member or element per line, no line break after the last bracket.
std::string pretty_json_text(const nlohmann::json& value);
// The same on one line, without the space after ":".
std::string compact_json_text(const nlohmann::json& value);

// Tombstones remove every member of their name; live records replace the last member of their
// name or add one before the closing brace. Nothing when the text could not be read as an object
// for one of the records (the whole edit is then dropped).
std::optional<std::string> edit_settings_text(std::string text, const std::vector<Record>& settings);

}  // namespace uvo::sync
