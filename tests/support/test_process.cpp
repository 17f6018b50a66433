#include "tests/support/test_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

extern char** environ;

namespace uvo::testing_support {

namespace {

constexpr const char* kChildVariable = "UVO_TEST_CHILD";
constexpr const char* kReportsVariable = "UVO_TEST_CHILD_REPORTS";

std::map<std::string, void (*)()>& children() {
  static std::map<std::string, void (*)()> known;
  return known;
}

}  // namespace

bool register_test_child(const char* name, void (*entry)()) {
  children()[name] = entry;
  return true;
}

std::optional<int> run_test_child_if_asked() {
  const char* name = std::getenv(kChildVariable);
  if (!name) return std::nullopt;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the call.
  if (::getppid() == 1) return 1;
  auto it = children().find(name);
  if (it == children().end()) {
    std::fprintf(stderr, "no test child %s\n", name);
    return 2;
  }
  it->second();
  return ::testing::UnitTest::GetInstance()->Failed() ? 1 : 0;
}

TestChild start_test_child(const std::string& name, const std::vector<std::string>& env) {
  // The read end is closed on exec and the write end is not, so the child holds only the end it
  // writes and sees the parent's end go when the parent does.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  if (::fcntl(fds[1], F_SETFD, 0) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  // Everything the child needs is built before the fork: after it, the child only calls execve.
  std::vector<std::string> strings = env;
  strings.emplace_back(std::string(kChildVariable) + "=" + name);
  strings.emplace_back(std::string(kReportsVariable) + "=" + std::to_string(fds[1]));
  // The child runs its entry point whatever shard the parent runs in.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_")) strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = "test-child";
  char* argv[] = {program.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

int test_child_reports() {
  const char* fd = std::getenv(kReportsVariable);
  return fd ? std::atoi(fd) : -1;
}

int wait_test_child(const TestChild& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int run_test_child(const std::string& name, const std::vector<std::string>& env) {
  const TestChild child = start_test_child(name, env);
  if (child.pid <= 0) return -1;
  ::close(child.reports);
  return wait_test_child(child);
}

}  // namespace uvo::testing_support
