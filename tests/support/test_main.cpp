#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_process.hpp"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A home of the run's own: no start-up file or git configuration of the account running the
  // tests is read (the login PATH probe runs a login shell, which reads ~/.profile and ~/.bashrc).
  // Tests that need a home of their own still set one. A test's child process keeps its parent's.
  testing::InitGoogleTest(&argc, argv);
  if (auto status = uvo::testing_support::run_test_child_if_asked()) return *status;
  std::string folder = (std::filesystem::temp_directory_path() / "uvo-test-home-XXXXXX").string();
  const bool own_home = ::mkdtemp(folder.data()) != nullptr;
  if (own_home) ::setenv("HOME", folder.c_str(), 1);
  int result = RUN_ALL_TESTS();
  if (own_home) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return result;
}
