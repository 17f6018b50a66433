#include "app/git/commands.hpp"

#include "app/ssh/connect.hpp"
#include "core/git/git.hpp"
#include "core/git/status.hpp"
#include "core/ssh/exec.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

Result<GitOutput> git_run(std::string top, std::vector<std::string> args,
                          std::optional<std::string> input) {
  if (!git_args_allowed(args)) {
    std::string joined;
    for (const auto& arg : args) {
      if (!joined.empty()) joined += ' ';
      joined += arg;
    }
    return fail("git.notAllowed", joined);
  }
  auto output = run_git(top, args, input);
  if (!output) return fail("git.missing", output.error().text(), output.error().text());
  return std::move(*output);
}

Json git_status_command(std::string dir) {
  auto status = git_status(dir);
  return status ? Json(*status) : Json(nullptr);
}

Json git_head_text_command(std::string path) {
  auto text = git_head_text(path);
  return text ? Json(*text) : Json(nullptr);
}

// What a git gutter may hold of one committed file on a server.
constexpr uint64_t kMostRemoteHeadBytes = 64u << 20;

// The committed text of a server file: `git show` of HEAD and the file's name, run in its
// folder on the server; null when git has none for it (no repository, a new file, no git).
Result<Json> ssh_git_head_text(Ssh& state, std::string id, std::string path) {
  auto session = ssh_session(state, id);
  if (!session) return std::unexpected(session.error());
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return Json(nullptr);
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Json(nullptr);
  std::string line = "cd " + shell_quote(folder) + " && exec git show --no-textconv " + shell_quote("HEAD:./" + name) + " 2>/dev/null";
  ExecLimits limits;
  limits.max_output = kMostRemoteHeadBytes;
  auto out = ssh_exec(*(*session)->client->handle, line, limits);
  if (!out) return std::unexpected(ssh_error_key(out.error()));
  if (out->exit != 0u) return Json(nullptr);
  return Json(utf8_lossy(out->stdout_bytes));
}

std::vector<std::string> git_repositories_command(std::string dir) {
  return git_repositories(dir);
}

}  // namespace

void bind_git_commands(CommandTable& table) {
  table.bind("git_run", command(&git_run, "top", "args", "input"));
  table.bind("git_status", command(&git_status_command, "dir"));
  table.bind("git_head_text", command(&git_head_text_command, "path"));
  table.bind("git_repositories", command(&git_repositories_command, "dir"));
  table.bind("ssh_git_head_text", command(&ssh_git_head_text, "id", "path"));
}

}  // namespace uvo
