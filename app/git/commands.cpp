#include "app/git/commands.hpp"

#include "core/git/git.hpp"
#include "core/git/status.hpp"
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

std::vector<std::string> git_repositories_command(std::string dir) {
  return git_repositories(dir);
}

}  // namespace

void bind_git_commands(CommandTable& table) {
  table.bind("git_run", command(&git_run, "top", "args", "input"));
  table.bind("git_status", command(&git_status_command, "dir"));
  table.bind("git_head_text", command(&git_head_text_command, "path"));
  table.bind("git_repositories", command(&git_repositories_command, "dir"));
}

}  // namespace uvo
