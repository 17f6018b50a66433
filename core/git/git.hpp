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

// The configuration entries of those overrides that do not depend on the repository, in their order
// (no file-system monitor, no signatures shown, no look into a submodule); after them come the
// repository's own filter drivers: each entry that kFilterDriverEntries matches in its local or
// worktree configuration is emptied, and the driver's "required" set to false. A server's reads
// (core/ssh/git) set the same.
std::vector<std::pair<std::string, std::string>> read_settings();
inline constexpr std::string_view kFilterDriverEntries = R"(^filter\..*\.(clean|smudge|process)$)";

// Whether a run only shows what the repository holds (history, a commit, a diff, blame, file text,
// status). The page and the agents run these by themselves, so they get the overrides of the
// editor's own reads; stage, commit and the other actions keep git's behaviour.
bool git_reads_only(const std::vector<std::string>& args);

// A read's arguments: the subcommand, then the options that keep it from running the repository's
// programs (no external diff or text conversion its attributes name, no signature check through
// its gpg.program, no look into a submodule's work tree, which would start git there under the
// submodule's own configuration), then the rest.
std::vector<std::string> git_read_arguments(const std::vector<std::string>& args);

bool git_args_allowed(const std::vector<std::string>& args);

// Whether a run writes nothing: a read, a symbolic-ref that only asks, a remote that only lists.
// A read-only server connection runs nothing else.
bool git_changes_nothing(const std::vector<std::string>& args);

// Whether a keyboard-interactive prompt asks for a password.
bool asks_for_password(std::string_view text);

}  // namespace uvo
