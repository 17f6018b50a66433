#include "platform/child_process.hpp"
#include "platform/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace uvo {
namespace {
namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Gone, or a zombie nobody reaps yet (in a container the reaper may be slow or absent).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process_gone(pid);
}

fs::path temp_folder() {
  char tmpl[] = "/tmp/uvo-child-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

TEST(ChildProcess, RunsWithPipesEnvironmentAndFolder) {
  fs::path dir = temp_folder();
  ProcessCommand c;
  c.program = "sh";
  c.args = {"-c", "printf '%s|%s|' \"$UVO_T\" \"$(pwd)\"; cat; echo err >&2; exit 7"};
  c.env = {{"UVO_T", "value"}, {"PATH", "/usr/bin:/bin"}};
  c.cwd = dir;
  c.stdin_mode = Stdio::Pipe;
  c.stdout_mode = Stdio::Pipe;
  c.stderr_to_stdout = true;
  auto child = spawn_in_job(c);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_EQ(::write(child->stdin_fd(), "in", 2), 2);
  child->close_stdin();
  int out = child->take_stdout();
  EXPECT_EQ(read_all(out), "value|" + dir.string() + "|inerr\n");
  ::close(out);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(child->wait()->code, 7);
  fs::remove_all(dir);
}

// A descriptor the editor holds without close-on-exec (a socket Asio accepted) is not the child's,
// with a pipe or with a terminal for its streams: a shell keeping it would keep the editor's
// connection open to its peer after the editor closed it.
TEST(ChildProcess, TheChildHasOnlyItsStandardStreams) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  for (bool with_tty : {false, true}) {
    SCOPED_TRACE(with_tty ? "terminal" : "pipes");
    int master = -1;
    ProcessCommand c;
    c.program = "sh";
    c.args = {"-c", "for fd in " + std::to_string(leaky[0]) + " " + std::to_string(leaky[1]) +
                        "; do if [ -e /proc/self/fd/$fd ]; then printf 'open '; else printf 'closed '; fi; done"};
    if (with_tty) {
      auto pty = open_pty(80, 24);
      ASSERT_TRUE(pty) << pty.error().text();
      master = pty->master;
      c.controlling_tty = pty->slave;
    } else {
      c.stdout_mode = Stdio::Pipe;
    }
    auto child = spawn_in_job(c);
    ASSERT_TRUE(child) << child.error().text();
    // The terminal's side reads to its end once the child has closed the terminal.
    int out = with_tty ? master : child->take_stdout();
    std::string said = read_all(out);
    ::close(out);
    (void)child->wait();
    EXPECT_EQ(said.substr(0, said.find_last_not_of(' ') + 1), "closed closed");
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  ProcessCommand c;
  c.program = "uvo-no-such-program";
  auto child = spawn_in_job(c);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().os_code(), ENOENT);

  c.program = "/nonexistent/tool";
  EXPECT_FALSE(spawn_in_job(c));
}

TEST(ChildProcess, LookupSkipsRelativeAndEmptyEntries) {
  fs::path dir = temp_folder();
  fs::create_directories(dir / "bin");
  fs::path tool = dir / "bin" / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  fs::path plain = dir / "bin" / "plain";
  std::ofstream(plain) << "x";  // not executable

  std::string cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_EQ(resolve_program("tool", "bin::" + (dir / "bin").string()),
            (dir / "bin" / "tool").string());
  EXPECT_EQ(resolve_program("tool", "bin:"), std::nullopt);
  EXPECT_EQ(resolve_program("plain", (dir / "bin").string()), std::nullopt);
  EXPECT_EQ(resolve_program("./tool", ""), "./tool");
  EXPECT_EQ(resolve_program("", "/bin"), std::nullopt);
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST(ChildProcess, TerminateEndsTheGrandchildrenAndRepeatsHarmlessly) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "sleep 300 & echo $!; wait"};
  c.stdout_mode = Stdio::Pipe;
  auto child = spawn_in_job(c);
  ASSERT_TRUE(child);
  std::string line;
  char ch;
  while (::read(child->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  pid_t pid = child->pid();
  EXPECT_FALSE(child->try_wait());
  child->terminate();
  child->terminate();
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(60)));
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(60)));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ChildProcess, ReleasingAFinishedToolEndsWhatItLeftBehind) {
  ProcessCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", "sleep 300 >/dev/null 2>&1 & echo $!"};
  c.stdout_mode = Stdio::Pipe;
  pid_t left_behind;
  {
    auto child = spawn_in_job(c);
    ASSERT_TRUE(child);
    left_behind = std::stoi(read_all(child->stdout_fd()));
    ASSERT_EQ(child->wait()->code, 0);
    EXPECT_FALSE(process_gone(left_behind));
  }
  EXPECT_TRUE(gone_within(left_behind, std::chrono::seconds(60)));
}

// The editor (a forked stand-in here) is killed with SIGKILL: its keeper ends the tool and the
// tool's own child.
TEST(ChildProcess, KeeperEndsToolsWhenTheEditorIsKilled) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t editor = ::fork();
  ASSERT_GE(editor, 0);
  if (editor == 0) {
    ::close(report[0]);
    ::dup2(report[1], 1);
    ::close(report[1]);
    if (!start_process_keeper()) _exit(3);
    ProcessCommand c;
    c.program = "/bin/sh";
    c.args = {"-c", "sleep 300 & echo $! $$; wait"};
    c.stdout_mode = Stdio::Pipe;
    auto tool = spawn_in_job(c);
    if (!tool || !tool->bound()) _exit(4);
    // The tool's line is passed on only now that the keeper knows the tool: the test kills this
    // stand-in editor as soon as it reads it.
    int out = tool.value().take_stdout();
    std::string pids;
    char got;
    while (::read(out, &got, 1) == 1 && got != '\n') pids += got;
    pids += '\n';
    if (::write(1, pids.data(), pids.size()) != ssize_t(pids.size())) _exit(5);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string line;
  char ch;
  while (::read(report[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(report[0]);
  ASSERT_FALSE(line.empty()) << "the stand-in editor could not start its tool";
  pid_t grandchild = 0, tool = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &grandchild, &tool), 2);

  ::kill(editor, SIGKILL);
  int st = 0;
  ::waitpid(editor, &st, 0);
  EXPECT_TRUE(gone_within(tool, std::chrono::seconds(60)));
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(60)));
  // Left behind on a failure, they would hold the test runner's output open for minutes.
  ::kill(-tool, SIGKILL);
}

}  // namespace
}  // namespace uvo
