#pragma once
// The helper program's side of the stream: one run reads one request from its input, answers it
// with reply frames on its output and exits; or, when the first request is Serve, it answers
// request after request (a Cancel stops the one running) until its input ends. The handlers use
// the large-file engine on the server's own disk, so only results cross the network.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "large/remote/codec.hpp"

namespace uvo::large::agent {

struct Failure {
  std::string code;
  std::string message;
};

using ReplyWriter = std::function<void(const Reply&)>;

// Request paths under `root` (when set): the pieces between "/" are appended one by one, skipping
// empty ones, "." and "..", so a request path never leaves the root; and no piece that already
// exists under the root as a symbolic link is followed out of it.
std::optional<std::string> agent_path(std::string_view request_path,
                                      const std::optional<std::string>& root);

// 64-bit FNV-1a.
uint64_t fnv1a(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);

Io<FileFacts> file_facts(const std::filesystem::path& path);

// Runs one request's handler; replies other than the final one go to `write`. Every request but
// Hello ends with Failed "agent.cancelled" soon after `stop` is raised; a save only before its
// new file takes the target's place, so the target is either the old file or the new one.
std::optional<Failure> handle_request(const Request& request, const ReplyWriter& write,
                                      const std::optional<std::string>& root,
                                      const std::atomic<bool>* stop = nullptr);

// The whole program over two descriptors; the exit status.
int run_helper(int in_fd, int out_fd);

}  // namespace uvo::large::agent
