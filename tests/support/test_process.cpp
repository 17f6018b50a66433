#include "tests/support/test_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace uvo::testing_support {

pid_t start_test_process(const std::string& filter, const std::vector<std::string>& env) {
  // Everything the child needs is built before the fork: after it, the child only calls execve.
  std::vector<std::string> strings = env;
  strings.emplace_back("UVO_TEST_PROCESS=1");
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_")) strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string name = "test-process";
  std::string arg = "--gtest_filter=" + filter;
  std::string brief = "--gtest_brief=1";
  char* argv[] = {name.data(), arg.data(), brief.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

bool child_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  if (::fcntl(fds[1], F_SETFD, 0) == 0) return true;
  ::close(fds[0]);
  ::close(fds[1]);
  return false;
}

void end_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the call.
  if (::getppid() == 1) ::_exit(1);
}

int wait_test_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace uvo::testing_support
