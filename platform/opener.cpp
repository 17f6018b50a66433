/*
 * Starts the opener as a detached child and sees that its exit status is collected, by polling
 * while a caller waits and on a background thread after that. A pid is finished with once a code
 * was returned.
 */
#include "platform/opener.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/child_process.hpp"

namespace uvo {

std::expected<pid_t, IoError> start_opener(const std::string& argument,
                                           const std::string& path_value) {
  ProcessCommand command;
  command.program = "xdg-open";
  command.args = {argument};
  command.env = {{"PATH", path_value}};
  command.stdin_mode = Stdio::Null;
  return spawn_detached(command);
}

std::expected<std::optional<int>, IoError> wait_opener(pid_t pid, std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Exit status 3 gives 3; an end by SIGTERM (15) gives 143.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return std::unexpected(IoError::last());
    if (steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Without a later waitpid the ended child would remain as a zombie.
  reap_opener_later(pid);
  return std::nullopt;
}

void reap_opener_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace uvo
