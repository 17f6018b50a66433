/*
 * Turns a tool's name into a program file by trying each folder in order, and builds the command
 * that starts it. The one-argument lookup fills in the tool PATH and the home folder and leaves
 * the work to the other, which takes both as arguments and so can be run on any folder tree.
 */
#include "core/agent_cli/lookup.hpp"

#include <unistd.h>

#include "core/env/path.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace fs = std::filesystem;

std::optional<fs::path> find_cli_program(const std::string& name, const std::string& path_value,
                                         const std::optional<fs::path>& home) {
  std::error_code ec;
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') {
    if (fs::is_regular_file(name, ec)) return fs::path(name);
    return std::nullopt;
  }
  // A relative path would run whatever the current folder holds.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  std::vector<std::string> folders = split_path_list(path_value);
  if (home)
    for (const char* extra : {".local/bin", ".npm-global/bin"}) folders.push_back((*home / extra).string());
  for (const auto& folder : folders) {
    fs::path candidate = fs::path(folder) / name;
    // Both checks are needed: folders usually carry execute permission too, and a regular file may
    // lack it. A candidate that fails is passed over and the next folder is tried.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_cli_program(const std::string& name) {
  auto home = home_dir();
  return find_cli_program(name, tool_path_env(), home ? std::optional<fs::path>(*home) : std::nullopt);
}

ProcessCommand cli_launch_command(const fs::path& program, std::vector<std::string> args) {
  ProcessCommand command;
  command.program = program.string();
  command.args = std::move(args);
  command.env.emplace_back("PATH", tool_path_env());
  return command;
}

std::string not_installed_text(const std::string& name) {
  return "`" + name + "` is not installed (or not in the PATH).";
}

}  // namespace uvo
