/*
 * Finds a usable Node.js by running it. find_node builds the list of candidates, from the
 * configured path or through node_candidates, and hands them one by one to probe_node_version; the
 * first that answers wins. A probe that fails in whatever way yields nothing, so the search simply
 * moves on. Each probe has its own time limit, so several hanging candidates add up.
 */
#include "app/lsp/node.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/env/path.hpp"
#include "platform/child_process.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

std::string_view trim_space(std::string_view s) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<fs::path> node_candidates(const std::vector<std::string>& path_folders,
                                      const std::optional<std::string>& nvm_symlink) {
  std::vector<std::string> folders = path_folders;
  // Added last, so a node on the PATH is preferred.
  if (nvm_symlink && !nvm_symlink->empty()) folders.push_back(*nvm_symlink);
  std::vector<fs::path> found;
  for (const auto& folder : folders) {
    fs::path candidate = fs::path(folder) / "node";
    std::error_code ec;
    // The error code overload keeps an unreadable folder from throwing; it is skipped like a
    // missing one.
    if (!fs::is_regular_file(candidate, ec)) continue;
    bool seen = false;
    for (const auto& earlier : found) seen = seen || earlier == candidate;
    if (!seen) found.push_back(candidate);
  }
  return found;
}

std::optional<std::string> probe_node_version(const std::string& program,
                                              std::chrono::milliseconds limit) {
  ProcessCommand command;
  command.program = program;
  command.args = {"--version"};
  command.env = {{"PATH", tool_path_env()}};
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  auto child = spawn_in_job(command);
  if (!child) return std::nullopt;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = child->stdout_fd();
  for (;;) {
    // Worked out anew each round, so output that trickles in cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;  // released: the group is ended
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the output was closed, the normal way out of the loop.
    if (n <= 0) break;
    // A version is a line; a program that floods its output is not node.
    if (out.size() > 4096) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
  std::optional<ExitStatus> status;
  // A closed output does not mean the process has ended, so its status is polled against the same
  // deadline.
  while (!(status = child->try_wait())) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status->success()) return std::nullopt;
  // Decoded only now, when the output is complete, as a character may be split between two reads.
  std::string text = utf8_lossy(out);
  std::string_view version = trim_space(text);
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

std::optional<NodeInfo> find_node(const std::optional<std::string>& configured) {
  std::vector<fs::path> candidates;
  std::string_view given = configured ? trim_space(*configured) : std::string_view();
  // A configured path is the sole candidate; there is no fallback to the PATH.
  if (!given.empty()) {
    candidates.emplace_back(std::string(given));
  } else {
    const char* nvm = std::getenv("NVM_SYMLINK");
    candidates = node_candidates(effective_path(),
                                 nvm ? std::optional<std::string>(nvm) : std::nullopt);
  }
  for (const auto& candidate : candidates) {
    if (auto version = probe_node_version(candidate.string()))
      return NodeInfo{path_to_utf8_lossy(candidate), *version};
  }
  return std::nullopt;
}

}  // namespace uvo
