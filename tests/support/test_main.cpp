#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_process.hpp"

namespace {

// UVO_TEST_CPU=<file> appends a line per test: its name, the processor milliseconds of this
// process and of the children it waited for (servers, shells), and its wall milliseconds. A
// shard's wall time hides what a test costs the machine: one waiting on a server is cheap, one
// parsing a framework under the sanitizers is not. The shards of one run may share the file:
// each line is written whole, in one append.
class CpuLog : public testing::EmptyTestEventListener {
 public:
  explicit CpuLog(FILE* out) : out_(out) {}

  void OnTestStart(const testing::TestInfo&) override {
    self_ = used(RUSAGE_SELF);
    children_ = used(RUSAGE_CHILDREN);
    start_ = std::chrono::steady_clock::now();
  }

  void OnTestEnd(const testing::TestInfo& test) override {
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    std::fprintf(out_, "%s.%s\t%.0f\t%.0f\t%lld\n", test.test_suite_name(), test.name(), used(RUSAGE_SELF) - self_,
                 used(RUSAGE_CHILDREN) - children_, static_cast<long long>(wall.count()));
    std::fflush(out_);
  }

 private:
  static double used(int who) {
    rusage r{};
    ::getrusage(who, &r);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(r.ru_utime) + ms(r.ru_stime);
  }

  FILE* out_;
  double self_ = 0, children_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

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
  if (const char* log = std::getenv("UVO_TEST_CPU"))
    if (FILE* out = std::fopen(log, "a")) testing::UnitTest::GetInstance()->listeners().Append(new CpuLog(out));
  int result = RUN_ALL_TESTS();
  if (own_home) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return result;
}
