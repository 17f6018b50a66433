#pragma once
// Finding an agent tool's program from a bare name (claude, codex, gemini, agy) and the command
// that starts it. The folders are the tool PATH's, then the user's own install folders
// (~/.local/bin, ~/.npm-global/bin). npm installs its tools as links to executable scripts, so
// a found file is started as it is; the child's PATH is the tool PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace uvo {

// The program file for `name`: an absolute path when it names a regular file; a bare name
// looked up as an executable regular file along `path_value` (':'-separated) and then the
// install folders under `home`. A relative path with a "/" is never looked up.
std::optional<std::filesystem::path> find_cli_program(const std::string& name, const std::string& path_value,
                                                      const std::optional<std::filesystem::path>& home);

// The same along the tool PATH and the user's home folder.
std::optional<std::filesystem::path> find_cli_program(const std::string& name);

// The command that starts the found program with `args`, with the tool PATH.
ProcessCommand cli_launch_command(const std::filesystem::path& program, std::vector<std::string> args);

// "`name` is not installed (or not in the PATH)."
std::string not_installed_text(const std::string& name);

}  // namespace uvo
