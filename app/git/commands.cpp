#include "app/git/commands.hpp"

#include <cctype>

#include "app/ssh/connect.hpp"
#include "core/git/git.hpp"
#include "core/git/status.hpp"
#include "core/ssh/exec.hpp"
#include "core/ssh/git.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

std::string joined_args(const std::vector<std::string>& args);

Result<GitOutput> git_run(std::string top, std::vector<std::string> args,
                          std::optional<std::string> input) {
  if (!git_args_allowed(args)) return fail("git.notAllowed", joined_args(args));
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
// What a status or repository listing of a server may print.
constexpr uint64_t kMostRemoteListingBytes = 256u << 20;

std::string joined_args(const std::vector<std::string>& args) {
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return joined;
}

// `write`: for a run that may change the server's files or its git configuration.
Result<std::shared_ptr<SshConnection>> connection_of(Ssh& state, const std::string& id, bool write = false) {
  auto session = write ? ssh_writable_session(state, id) : ssh_session(state, id);
  if (!session) return std::unexpected(session.error());
  return (*session)->client->handle;
}

// One remote git line; a failure of the SSH layer is the command's failure.
Result<ExecOutput> run_remote_git(Ssh& state, const std::string& id, std::string_view line,
                                  uint64_t most = kMostRemoteListingBytes, bool write = false) {
  auto handle = connection_of(state, id, write);
  if (!handle) return std::unexpected(handle.error());
  ExecLimits limits;
  limits.max_output = most;
  auto out = ssh_exec(**handle, git_remote_prefix(line), limits);
  if (!out) return std::unexpected(ssh_error_key(out.error()));
  return std::move(*out);
}

Result<GitOutput> ssh_git_run(Ssh& state, std::string id, std::string top, std::vector<std::string> args,
                              std::optional<std::string> input) {
  if (!git_args_allowed(args)) return fail("git.notAllowed", joined_args(args));
  auto handle = connection_of(state, id, !git_changes_nothing(args));
  if (!handle) return std::unexpected(handle.error());
  GitOutput output;
  ExecFeed feed;
  // The input (a commit message, any length) goes to git's standard input, which is closed
  // either way so that git never waits on it.
  feed.input = std::move(input);
  feed.close_input = true;
  feed.on_data = [&](std::string_view bytes, bool is_stderr) {
    (is_stderr ? output.stderr_text : output.stdout_text).append(bytes);
    return output.stdout_text.size() + output.stderr_text.size() <= kMostRemoteListingBytes;
  };
  auto ended = ssh_exec_feed(**handle, git_remote_prefix(remote_git_run_line(top, args)), std::move(feed));
  if (!ended) return std::unexpected(ssh_error_key(ended.error()));
  if (ended->stopped) return fail("ssh.protocol", "the command's output is too large");
  // Bytes as git wrote them: a name that is not UTF-8 reaches the page byte for byte.
  if (ended->exit) output.status = int(*ended->exit);
  return output;
}

Result<Json> ssh_git_trust(Ssh& state, std::string id, std::string top) {
  auto out = run_remote_git(state, id, remote_git_trust_line(top), kMostRemoteListingBytes, true);
  if (!out) return std::unexpected(out.error());
  if (out->exit == 0u) return Json(nullptr);
  return std::unexpected(remote_git_error(git_unsafe_owner(out->stderr_bytes), top));
}

// The committed text of a server file: `git show` of HEAD and the file's name, run in its
// folder on the server; null when git has none for it (no repository, a new file, no git).
Result<Json> ssh_git_head_text(Ssh& state, std::string id, std::string path) {
  auto out = run_remote_git(state, id, remote_git_head_line(path), kMostRemoteHeadBytes);
  if (!out) return std::unexpected(out.error());
  if (out->exit == 0u) return Json(std::move(out->stdout_bytes));
  RemoteGitError refused = git_unsafe_owner(out->stderr_bytes);
  if (std::holds_alternative<RemoteGitUnsafe>(refused)) return std::unexpected(remote_git_error(refused, path));
  return Json(nullptr);
}

Result<Json> ssh_git_status(Ssh& state, std::string id, std::string top, std::optional<bool> bare) {
  bool is_bare = bare.value_or(false);
  auto out = run_remote_git(state, id, remote_git_status_line(top, is_bare));
  if (!out) return std::unexpected(out.error());
  if (out->exit != 0u) {
    RemoteGitError refused = git_unsafe_owner(out->stderr_bytes);
    if (std::holds_alternative<RemoteGitUnsafe>(refused)) return std::unexpected(remote_git_error(refused, top));
    if (!is_bare) return Json(nullptr);
  }
  if (is_bare) {
    GitStatus status;
    status.top = top;
    status.bare = true;
    if (out->exit == 0u) {
      std::string branch = utf8_lossy(out->stdout_bytes);
      while (!branch.empty() && std::isspace(static_cast<unsigned char>(branch.back()))) branch.pop_back();
      while (!branch.empty() && std::isspace(static_cast<unsigned char>(branch.front()))) branch.erase(0, 1);
      if (!branch.empty()) status.branch = std::move(branch);
    }
    return Json(status);
  }
  return Json(parse_git_status(top, out->stdout_bytes));
}

Result<Json> ssh_git_repositories(Ssh& state, std::string id, std::string dir) {
  auto out = run_remote_git(state, id, remote_repositories_script(dir));
  if (!out) return std::unexpected(out.error());
  if (out->exit == 3u) return std::unexpected(ssh_error_key(SshError::sftp("no such folder: " + dir)));
  return Json(parse_remote_repositories(dir, out->stdout_bytes));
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
  table.bind("ssh_git_run", command(&ssh_git_run, "id", "top", "args", "input"));
  table.bind("ssh_git_trust", command(&ssh_git_trust, "id", "top"));
  table.bind("ssh_git_status", command(&ssh_git_status, "id", "top", "bare"));
  table.bind("ssh_git_repositories", command(&ssh_git_repositories, "id", "dir"));
}

}  // namespace uvo
