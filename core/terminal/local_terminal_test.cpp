// Local terminals on a real pty: output and the exit record, resizes seen by `stty size`, the
// flow-control pause and its release, kill, a failed start, and the shell-integration marks of
// real bash and zsh.
#include "core/terminal/local_terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/terminal/integration.hpp"
#include "tests/support/proc_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a terminal sent, in order: output chunks and the exit record.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  std::vector<std::string> events;
  bool output_after_exit = false;

  TerminalSinks sinks() {
    return {[this](std::string bytes) {
              std::lock_guard lock(mutex);
              if (!events.empty()) output_after_exit = true;
              output += bytes;
              changed.notify_all();
            },
            [this](std::string json) {
              std::lock_guard lock(mutex);
              events.push_back(std::move(json));
              changed.notify_all();
            }};
  }
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = testing_support::kHangLimit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = testing_support::kHangLimit) {
    return wait([&](Received& r) { return r.output.find(text) != std::string::npos; }, limit);
  }
  bool wait_exit(std::chrono::milliseconds limit = testing_support::kHangLimit) {
    return wait([](Received& r) { return !r.events.empty(); }, limit);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return output.size();
  }
};

LocalLaunch sh(std::string script, uint16_t cols = 80, uint16_t rows = 24) {
  LocalLaunch l;
  l.program = "/bin/sh";
  l.args = {"-c", std::move(script)};
  l.env = {{"TERM", "xterm-256color"}};
  l.cols = cols;
  l.rows = rows;
  return l;
}

TEST(LocalTerminal, OutputThenTheExitRecordWithTheCode) {
  Received r;
  auto t = start_local_pty(sh("printf 'one\\n'; printf 'two'; exit 3"), r.sinks());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE((*t)->pid());
  ASSERT_TRUE(r.wait_exit());
  EXPECT_EQ(r.events, std::vector<std::string>{R"({"type":"exit","rudi":3})"});
  EXPECT_EQ(r.output, "one\r\ntwo");
  EXPECT_FALSE(r.output_after_exit);
}

TEST(LocalTerminal, SizesAreBoundedAndResizesReachTheShell) {
  Received r;
  // Each line read prints the size the shell sees at that moment.
  auto t = start_local_pty(sh("stty size; while read x; do stty size; done", 0, 0), r.sinks());
  ASSERT_TRUE(t);
  ASSERT_TRUE(r.wait_output("2 10\r\n"));
  ASSERT_TRUE((*t)->resize(120, 40));
  ASSERT_TRUE((*t)->write("\n"));
  ASSERT_TRUE(r.wait_output("40 120\r\n"));
  ASSERT_TRUE((*t)->resize(5, 1));
  ASSERT_TRUE((*t)->write("\n"));
  EXPECT_TRUE(r.wait([](Received& x) {
    return x.output.rfind("2 10\r\n") > x.output.find("40 120");
  }));
  (*t)->kill();
  ASSERT_TRUE(r.wait_exit());
}

TEST(LocalTerminal, ReadingPausesAboveOneMebibyteUntilAcknowledged) {
  Received r;
  constexpr size_t kWritten = 12000000;
  auto t = start_local_pty(sh("head -c 12000000 /dev/zero | tr '\\0' x; printf END"), r.sinks());
  ASSERT_TRUE(t);
  // Nothing is acknowledged: the reader stops once more than 1 MiB went out, with what was read
  // meanwhile on top (more on a busy machine), far below the 12 MB the program writes. Settled
  // means nothing more arrives for 300 ms.
  ASSERT_TRUE(r.wait([](Received& x) { return x.output.size() > kTerminalFlowLimit; })) << "the output never came";
  size_t held = 0;
  EXPECT_TRUE(testing_support::eventually([&] {
    size_t before = r.size();
    std::this_thread::sleep_for(300ms);
    if (r.size() != before) return false;
    held = before;
    return true;
  })) << "the output never paused: " << r.size() << " bytes";
  EXPECT_GT(held, kTerminalFlowLimit);
  EXPECT_LT(held, kWritten / 2);
  EXPECT_TRUE(r.events.empty());
  // Acknowledging what arrived lets the rest through, and the exit record follows it.
  size_t acked = 0;
  EXPECT_TRUE(testing_support::eventually([&] {
    size_t now = r.size();
    (*t)->ack(now - acked);
    acked = now;
    return r.wait_exit(20ms);
  })) << "the program never ended: " << r.size() << " bytes arrived";
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.output.size(), kWritten + 3);
  EXPECT_TRUE(r.output.ends_with("END"));
  EXPECT_EQ(r.events[0], R"({"type":"exit","rudi":0})");
}

TEST(LocalTerminal, KillWhilePausedDrainsAndEndsWithCodeOne) {
  Received r;
  auto t = start_local_pty(sh("exec cat /dev/zero"), r.sinks());
  ASSERT_TRUE(t);
  ASSERT_TRUE(r.wait([](Received& x) { return x.output.size() > kTerminalFlowLimit; })) << "the output never came";
  (*t)->kill();
  ASSERT_TRUE(r.wait_exit());
  EXPECT_EQ(r.events[0], R"({"type":"exit","rudi":1})");
  // Input is refused with a broken pipe; a resize after the exit does nothing and succeeds.
  auto written = (*t)->write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_code(), EPIPE);
  EXPECT_TRUE(r.wait([&](Received&) { return (*t)->resize(90, 30).has_value(); }));
  // Killing again is harmless.
  (*t)->kill();
}

TEST(LocalTerminal, InputArrivesInOrder) {
  Received r;
  auto t = start_local_pty(sh("stty -echo; read a; read b; read c; printf '<%s|%s|%s>' \"$a\" \"$b\" \"$c\""),
                           r.sinks());
  ASSERT_TRUE(t);
  for (const char* line : {"first\n", "second\n", "third\n"}) ASSERT_TRUE((*t)->write(line));
  ASSERT_TRUE(r.wait_exit());
  EXPECT_NE(r.output.find("<first|second|third>"), std::string::npos) << r.output;
}

TEST(LocalTerminal, InputLargerThanTheTerminalTakesAtOnceArrivesWholeBeforeWhatFollows) {
  // A shell that reads slowly: far more than the pty holds is given in one write, then short
  // writes that find the master full; all of it reaches the program once, in the order given.
  Received r;
  testing_support::TempDir dir;
  std::string file = (dir.path() / "got").string();
  constexpr size_t kBig = 300000;
  auto t = start_local_pty(sh("stty raw -echo; printf ready; sleep 0.3; head -c " + std::to_string(kBig + 6) +
                              " > '" + file + "'; printf done"),
                           r.sinks());
  ASSERT_TRUE(t);
  ASSERT_TRUE(r.wait_output("ready"));
  std::string big;
  for (size_t i = 0; i < kBig; ++i) big.push_back(char('a' + i % 26));
  ASSERT_TRUE((*t)->write(big));
  for (const char* tail : {"<1>", "<2>"}) ASSERT_TRUE((*t)->write(tail));
  ASSERT_TRUE(r.wait_exit());
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(got.size(), kBig + 6);
  EXPECT_TRUE(got == big + "<1><2>");
}

TEST(LocalTerminal, InputPastTheLimitIsRefusedWholeAndWhatWasTakenArrivesInOrder) {
  // A program that reads nothing until the test says how much to read: mebibyte writes are taken
  // until the limit is queued, then refused whole; a short one still fits. Once it reads, exactly
  // what was taken arrives, in order.
  Received r;
  testing_support::TempDir dir;
  std::string go = (dir.path() / "go").string(), file = (dir.path() / "got").string();
  auto t = start_local_pty(sh("stty raw -echo; printf ready; while [ ! -s '" + go + "' ]; do sleep 0.05; done; "
                              "head -c \"$(cat '" + go + "')\" > '" + file + "'; printf done"),
                           r.sinks());
  ASSERT_TRUE(t);
  ASSERT_TRUE(r.wait_output("ready"));
  std::string taken;
  std::optional<IoError> refused;
  for (int i = 0; i < 40 && !refused; ++i) {
    std::string piece(size_t{1} << 20, char('a' + i));
    auto written = (*t)->write(piece);
    if (written) taken += piece;
    else refused = written.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), terminal_input_full_text());
  EXPECT_GE(taken.size(), kTerminalInputLimit);
  EXPECT_LE(taken.size(), kTerminalInputLimit + (size_t{1} << 20));
  ASSERT_TRUE((*t)->write("<tail>"));
  taken += "<tail>";
  std::ofstream(go) << taken.size();
  ASSERT_TRUE(r.wait_exit());
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(got.size(), taken.size());
  EXPECT_TRUE(got == taken);
}

TEST(LocalTerminal, TheExitRecordComesSoonWhenABackgroundChildHoldsTheTerminal) {
  Received r;
  auto t = start_local_pty(sh("sleep 120 & printf bye; exit 0"), r.sinks());
  ASSERT_TRUE(t);
  auto started = Clock::now();
  // Before the child's own end at two minutes, with room for a loaded machine.
  ASSERT_TRUE(r.wait_exit(100s));
  EXPECT_LT(Clock::now() - started, 100s);
  EXPECT_EQ(r.output, "bye");
}

bool process_with_argument(const std::string& arg) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = testing_support::proc_file_text(entry.path() / "cmdline");
    if (cmdline.find(arg) != std::string::npos && entry.path().filename() != std::to_string(getpid()))
      return true;
  }
  return false;
}

TEST(LocalTerminal, AFailedStartEndsTheChildItStarted) {
  for (int refused : {0, 1, 2}) {
    Received r;
    std::string marker = std::to_string(900 + refused) + ".125";
    LocalLaunch l;
    l.program = "/bin/sleep";
    l.args = {marker};
    auto t = start_local_pty(l, r.sinks(), [&](int thread) { return thread != refused; });
    ASSERT_FALSE(t) << refused;
    EXPECT_TRUE(testing_support::eventually([&] { return !process_with_argument(marker); }))
        << "the child of thread " << refused << "'s failed start stayed";
    EXPECT_FALSE(process_with_argument(marker)) << "thread " << refused;
    // The caller was told there is no terminal: no thread of it reaches the sinks afterwards,
    // which here would be a dead object's (the exit record would come within the drain time).
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(r.wait([](Received& x) { return x.events.empty() && x.output.empty(); }, 0ms))
        << "thread " << refused;
  }
}

TEST(LocalTerminal, AMissingProgramFailsTheStart) {
  Received r;
  LocalLaunch l;
  l.program = "/nonexistent/shell";
  auto t = start_local_pty(l, r.sinks());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().os_code(), ENOENT);
}

// Real bash and zsh with the integration files, a HOME of the test's own.
class ShellIntegration : public ::testing::TestWithParam<const char*> {};

TEST_P(ShellIntegration, MarksPromptsExitCodesAndTheFolder) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "work dir");
  ASSERT_TRUE(write_shell_integration(shell_integration_dir(dir.path())));
  std::string shell = GetParam();
  TerminalProfile profile{"x", "x", "shell", "/usr/bin/" + shell, {}, {}};
  if (shell == "bash") profile.args = {"-l"};
  std::string home = (dir / "home").string();
  std::optional<std::string> saved_home;
  if (const char* h = std::getenv("HOME")) saved_home = h;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("ZDOTDIR");
  LocalLaunch launch = terminal_child_env(profile, home, 80, 24, "0.8.3", "/usr/bin:/bin");
  launch.env.emplace_back("HOME", home);
  char host_name[256] = {};
  ::gethostname(host_name, sizeof host_name - 1);
  std::string host = host_name;
  shell_integration_launch(launch, "shell", shell_integration_dir(dir.path()));
  saved_home ? ::setenv("HOME", saved_home->c_str(), 1) : ::unsetenv("HOME");
  // A user file read by the login start-up of each shell.
  dir.write(shell == "bash" ? "home/.profile" : "home/.zshrc", "export UVO_SEEN=user\n");

  Received r;
  auto t = start_local_pty(launch, r.sinks());
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(r.wait_output("\x1b]133;B\x07")) << r.output;
  std::string folder = (dir / "work dir").string();
  ASSERT_TRUE((*t)->write("cd '" + folder + "'; (exit 7)\n"));
  ASSERT_TRUE(r.wait_output("\x1b]133;D;7\x07\x1b]7;file://" + host + folder + "\x07")) << r.output;
  ASSERT_TRUE((*t)->write("echo \"[$UVO_SEEN|$UVO_RUDI_LOGIN]\"; exit\n"));
  ASSERT_TRUE(r.wait_exit());
  EXPECT_NE(r.output.find("\x1b]133;D;0\x07\x1b]7;file://" + host + home + "\x07"), std::string::npos);
  EXPECT_NE(r.output.find("\x1b]133;A\x07"), std::string::npos);
  EXPECT_NE(r.output.find("[user|]"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellIntegration, ::testing::Values("bash", "zsh"));

TEST(ShellIntegrationFiles, WrittenOnceAndPutBackWhenChanged) {
  testing_support::TempDir dir;
  auto folder = shell_integration_dir(dir.path());
  ASSERT_TRUE(write_shell_integration(folder));
  auto bash = folder / "bash.sh";
  auto stamp = fs::last_write_time(bash);
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(write_shell_integration(folder));
  EXPECT_EQ(fs::last_write_time(bash), stamp);
  dir.write("Shell/zsh/.zshrc", "changed");
  ASSERT_TRUE(write_shell_integration(folder));
  EXPECT_NE(dir.read("Shell/zsh/.zshrc"), "changed");
  // A folder that cannot be made is reported.
  dir.write("blocked", "");
  EXPECT_FALSE(write_shell_integration(dir / "blocked"));
}

TEST(ShellIntegrationLaunch, ChangesEachKindAsItNeeds) {
  auto dir = fs::path("/i");
  LocalLaunch bash{"/usr/bin/bash", {"-l", "-x", "-i"}, {}, std::nullopt, 80, 24};
  shell_integration_launch(bash, "shell", dir);
  EXPECT_EQ(bash.args, (std::vector<std::string>{"--init-file", "/i/bash.sh", "-i", "-x"}));
  EXPECT_EQ(bash.env, (std::vector<std::pair<std::string, std::string>>{{"UVO_RUDI_LOGIN", "1"}}));
  LocalLaunch plain{"/bin/bash", {}, {}, std::nullopt, 80, 24};
  shell_integration_launch(plain, "shell", dir);
  EXPECT_TRUE(plain.env.empty());
  LocalLaunch other{"/usr/bin/bash.exe", {"-l"}, {}, std::nullopt, 80, 24};
  shell_integration_launch(other, "shell", dir);
  EXPECT_EQ(other.args, std::vector<std::string>{"-l"});
  LocalLaunch custom{"/usr/bin/bash", {}, {}, std::nullopt, 80, 24};
  shell_integration_launch(custom, "custom", dir);
  EXPECT_TRUE(custom.args.empty());
  LocalLaunch pwsh{"/usr/bin/pwsh", {"-NoLogo"}, {}, std::nullopt, 80, 24};
  shell_integration_launch(pwsh, "pwsh", dir);
  ASSERT_EQ(pwsh.args.size(), 4u);
  EXPECT_EQ(pwsh.args[1], "-NoExit");
  EXPECT_EQ(pwsh.args[3], powershell_encoded_wrapper());
}

TEST(ShellPathStyle, ConvertsDrivePaths) {
  struct Case {
    const char* path;
    const char* prefix;
    const char* want;
  };
  for (const Case& c : {Case{"C:\\Users\\ana\\x", "/mnt/", "/mnt/c/Users/ana/x"},
                        Case{"C:\\Users\\ana\\x", "/", "/c/Users/ana/x"}, Case{"C:", "/mnt/", "/mnt/c"},
                        Case{"C:\\", "/mnt/", "/mnt/c"}, Case{"D:\\\\x", "/mnt/", "/mnt/d/x"},
                        Case{"\\\\srv\\share", "/mnt/", "//srv/share"}, Case{"a\\b", "/mnt/", "a/b"},
                        Case{"", "/", ""}})
    EXPECT_EQ(shell_path_style(c.path, c.prefix), c.want) << c.path;
}

TEST(TerminalChildEnv, FixedVariablesThenTheProfilesOwn) {
  TerminalProfile p{"bash", "Bash", "shell", "/bin/bash", {"-l"}, {{"TERM", "dumb"}, {"A", "1"}}};
  LocalLaunch l = terminal_child_env(p, std::nullopt, 0, 0, "0.8.3", "/usr/bin");
  std::vector<std::pair<std::string, std::string>> want = {
      {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "uvo-code"},
      {"TERM_PROGRAM_VERSION", "0.8.3"}, {"PATH", "/usr/bin"}, {"TERM", "dumb"}, {"A", "1"}};
  EXPECT_EQ(l.env, want);
  EXPECT_EQ(l.args, std::vector<std::string>{"-l"});
  EXPECT_EQ(l.cwd, std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt);
}

}  // namespace
}  // namespace uvo
