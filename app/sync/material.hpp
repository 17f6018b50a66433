#pragma once
// What settings sync carries and where it lives: the groups a user picks and the record kinds
// they stand for, the settings that stay on each computer, and the small shared readers of the
// synced files.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace uvo::sync {

// The groups in their fixed order, each with its kinds.
std::vector<std::string> group_kinds(const std::vector<std::string>& groups);

// Members of "settings.json" that never leave this computer.
bool is_device_setting(std::string_view name);

// The JSON value a JSON-with-comments file holds, or nothing (no file, not UTF-8, no parse).
std::optional<nlohmann::json> read_jsonc_file(const std::filesystem::path& path);

// The whole file when it is a regular file holding UTF-8 text.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// "{", line feed, "}", line feed.
std::string empty_settings_text();

// Every file under the folder at any depth, links followed, in listing order.
std::vector<std::filesystem::path> list_files_recursive(const std::filesystem::path& folder);

// The lines of a text one after the other, split at line feeds (a carriage return before one
// belongs to the break).
struct LineSource {
  std::string_view text;
  size_t at = 0;
  std::optional<std::string_view> next();
};

// The next line whose trimmed form's record hash is not in `hashes`, as the source gave it.
std::optional<std::string> next_unlisted_line(LineSource& lines, const std::set<std::string>& hashes);

// White space as Unicode marks it, trimmed from both ends.
std::string trim_unicode_space(std::string_view text);

}  // namespace uvo::sync
