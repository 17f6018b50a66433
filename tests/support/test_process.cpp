#include "tests/support/test_process.hpp"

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
  char* argv[] = {name.data(), arg.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

int wait_test_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace uvo::testing_support
