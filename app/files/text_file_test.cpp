#include "app/files/text_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

// Read-only means "this user may not write it", whoever owns the file and whatever its bits say.
// As root the test asks as an ordinary user (nobody) in a child process.
TEST(TextFile, ReadOnlyIsWhatThisUserMayNotWrite) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write("owned-0644", "x");
  dir.write("open-0666", "x");
  dir.write("mine-0444", "x");
  ::chmod((dir / "owned-0644").c_str(), 0644);
  ::chmod((dir / "open-0666").c_str(), 0666);
  ::chmod((dir / "mine-0444").c_str(), 0444);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const bool root = ::geteuid() == 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (root && ::setresuid(65534, 65534, 65534) != 0) out = "setresuid failed";
    auto readonly = [&](const char* name) {
      auto read = read_text_bytes(dir / name, 1 << 20, 1 << 20);
      return read ? (read->readonly ? "ro" : "rw") : "error";
    };
    if (out.empty()) {
      // As nobody, a file owned by root with 0644 cannot be written: its "w" bit is the owner's.
      if (root) out += std::string("owned-0644=") + readonly("owned-0644") + " ";
      out += std::string("open-0666=") + readonly("open-0666");
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, root ? "owned-0644=ro open-0666=rw" : "open-0666=rw");

  // In this process: root may write a 0444 file, anyone else may not.
  auto mine = read_text_bytes(dir / "mine-0444", 1 << 20, 1 << 20);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->readonly, !root);
}

}  // namespace
}  // namespace uvo
