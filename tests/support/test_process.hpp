#pragma once
// Work a test does in a process of its own, as a fresh run of the test executable that runs one
// child entry point instead of the tests. A forked copy of the test process must not allocate or
// take a lock: another thread (the sanitizer's, GLib's, a pool's) may have held one at the fork,
// and the child would wait on it for ever.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace uvo::testing_support {

// Defines a child entry point `name`. It reports failures with gtest's assertions (or exits
// with a status of its own); a child whose assertions failed exits with 1.
#define UVO_TEST_CHILD(name)                                                                   \
  static void uvo_test_child_##name();                                                         \
  [[maybe_unused]] static const bool uvo_test_child_known_##name =                             \
      ::uvo::testing_support::register_test_child(#name, &uvo_test_child_##name);              \
  static void uvo_test_child_##name()

bool register_test_child(const char* name, void (*entry)());

// In the test executable's main: when this run was started as a child, runs its entry point and
// answers the exit status; otherwise nothing.
std::optional<int> run_test_child_if_asked();

struct TestChild {
  pid_t pid = -1;  // -1 when it could not be started
  int reports = -1;  // the read end of the pipe whose write end is the child's
};

// Starts the child entry point `name` with `env` ("NAME=value") added to the environment. It
// ends when the test process does, however that ends (a sanitizer's abort, the run's limit).
TestChild start_test_child(const std::string& name, const std::vector<std::string>& env);

// In the child: the descriptor it writes its reports to.
int test_child_reports();

// Waits for a started child: its exit status, or 128 + the signal that ended it.
int wait_test_child(const TestChild& child);

// Runs the child `name` to its end: its exit status, or -1 when it could not be started.
int run_test_child(const std::string& name, const std::vector<std::string>& env);

}  // namespace uvo::testing_support
