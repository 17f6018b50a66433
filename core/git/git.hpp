#pragma once
// Running the installed git: `run_git` for the commands the front end and agents ask for
// (checked by the allow-list first), `git_command` for the editor's own reads.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"

namespace uvo {

struct GitOutput {
  std::optional<int> status;  // absent: the exit code is unknown (git was ended by a signal)
  std::string stdout_text;
  std::string stderr_text;
};
void to_json(nlohmann::ordered_json& out, const GitOutput& output);

// Fails when git cannot be started or its input cannot be written.
std::expected<GitOutput, IoError> run_git(const std::string& folder,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::string>& input);

// The editor's own reads (status on opening a folder, the HEAD text of a file): the raw standard
// output of a run that exited with 0; nothing in every other case. They run none of the programs
// that the repository's own configuration names (see automatic_read_overrides).
std::optional<std::string> git_command(const std::string& folder,
                                       const std::vector<std::string>& args);

// What those reads add to git's run: options before the subcommand (no optional locks) and
// configuration entries in the environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n,
// GIT_CONFIG_VALUE_n): no file-system monitor, every filter driver of the repository's own
// configuration emptied.
struct GitOverrides {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
GitOverrides automatic_read_overrides(const std::string& folder);

bool git_args_allowed(const std::vector<std::string>& args);

// Whether a keyboard-interactive prompt asks for a password.
bool asks_for_password(std::string_view text);

}  // namespace uvo
