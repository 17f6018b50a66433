#pragma once
// git on a server: the command lines run over an exec channel (every value quoted, run by "sh"
// in the C locale), the recognition of git's refusal of a repository owned by another user, and
// the reading of the repository-discovery script's report.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/command_error.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

// "sh -c " and the quoted line, after the settings every remote git line runs with.
std::string git_remote_prefix(std::string_view command);

// The line of one allowed git run in `top`; its input (a commit message), when there is one, is
// written to the channel's standard input rather than into the line, so no length limit of a
// command line applies to it. A run that only shows what the repository holds, and the status and
// HEAD-text lines, run none of the programs the repository's configuration names, as local reads.
std::string remote_git_run_line(const std::string& top, const std::vector<std::string>& args);
std::string remote_git_trust_line(const std::string& top);
std::string remote_git_head_line(const std::string& path);
std::string remote_git_status_line(const std::string& top, bool bare);

// A failed remote git step.
struct RemoteGitUnsafe {};
struct RemoteGitRefused {
  std::string output;  // git's error output, trimmed
};
using RemoteGitError = std::variant<SshError, RemoteGitUnsafe, RemoteGitRefused>;

RemoteGitError git_unsafe_owner(std::string_view stderr_bytes);
// "ssh.gitUnsafe" ("git refuses <about>: owned by another user", detail <about>), "ssh.git"
// (git's output), or the SSH layer's own key.
CommandError remote_git_error(const RemoteGitError& error, const std::string& about);

struct RemoteRepositories {
  bool git = false;
  std::vector<std::string> repos;
  std::vector<std::string> bare;
};
void to_json(nlohmann::ordered_json& out, const RemoteRepositories& r);

std::string remote_repositories_script(const std::string& dir);
RemoteRepositories parse_remote_repositories(const std::string& dir, std::string_view output);

}  // namespace uvo
