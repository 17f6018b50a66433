#pragma once
// The front end's four configuration files in the application-data folder, and the user's
// Sublime Text settings and Linux key map for the import.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo {

struct ConfigText {
  std::string path;
  std::optional<std::string> text;  // absent: the file does not exist
};

// "settings.json", "keybindings.json", "connections.json", "projects.json" only (exact names).
Result<std::filesystem::path> config_path(const std::string& name);

Result<ConfigText> read_config(const std::string& name);

// Writes the whole file and answers its path; the file must be as it was read just before.
Result<std::string> write_config(const std::string& name, const std::string& text);

// Whether a write of this file asks the settings sync for a cycle.
bool config_is_synced(const std::string& name);

// Sublime Text's user folders, newest first, under the configuration folder.
std::vector<std::filesystem::path> sublime_user_folders();

// The first readable UTF-8 file of that name in the Sublime user folders.
std::optional<std::string> read_sublime_file(const std::string& file_name);

}  // namespace uvo
