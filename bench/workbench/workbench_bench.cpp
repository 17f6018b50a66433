// The desktop window's start: the time until the window shows itself, and until a 5 MB file named
// on the command line is open in it, each against reading the same file with cat (the floor of
// any program that shows the file). Runs on the display it is given, else under xvfb-run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 5u << 20 is 5,242,880 bytes. make_file() stops after the line that reaches this size, so the
// file is over it by less than one line.
constexpr size_t kSize = 5u << 20;
constexpr int kRuns = 3;

void make_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  size_t written = 0;
  for (unsigned n = 0; written < kSize; ++n) {
    line = "line " + std::to_string(n) + ": the editor opens text files and keeps their bytes\n";
    out << line;
    written += line.size();
  }
}

// The -1 defaults mean there is no child and no pipe. stop() checks both and puts them back, so a
// second stop() on the same value does nothing.
struct Started {
  pid_t pid = -1;
  int out = -1;
};

// Starts args[0] with `env` added to the inherited environment, and its output and errors joined
// in one pipe. The caller owns the process and the read end, and hands both back through stop().
// If fork() fails, the pipe has no writer left, so until_line() sees its end at once.
Started spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The page's console lines come on standard error.
    dup2(pipe_fds[1], 1);
    // The copies made by dup2() do not carry O_CLOEXEC, so descriptors 1 and 2 survive execvp()
    // while the pipe's own two descriptors close.
    dup2(pipe_fds[1], 2);
    // putenv() keeps the pointer and does not copy the text. The strings in `env` stay alive until
    // execvp() replaces the process.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached when execvp() fails. _exit() skips the exit handlers and the buffered output that
    // the child shares with its parent as copies.
    _exit(127);
  }
  // While the parent held this end open, read() would not report the end of the output after the
  // child is gone, and a failed start would last until the timeout.
  close(pipe_fds[1]);
  return {pid, pipe_fds[0]};
}

// Waits for the child to end, so that one run is gone before the next is timed. The check on pid
// matters: kill() with -1 would signal every process the user may signal.
void stop(Started& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
  if (s.out >= 0) close(s.out);
  s = {};
}

// Seconds from now until a line of the child's output contains `needle`.
std::optional<double> until_line(Started& s, const std::string& needle, Clock::time_point start,
                                 int timeout_ms) {
  // Keeps everything read so far, because a read may end inside the needle: "uvo: re" and then
  // "ady" still match.
  std::string pending;
  auto end = start + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    pollfd p{s.out, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // At least 1 ms, since a negative timeout would make poll() wait without end. A timeout or an
    // interrupting signal goes back to the loop's own check of the clock.
    if (poll(&p, 1, std::max(1, left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(s.out, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
    if (pending.find(needle) != std::string::npos)
      return std::chrono::duration<double>(Clock::now() - start).count();
  }
  return std::nullopt;
}

// The fastest of five runs, the one least disturbed by other work on the machine. Starting and
// reaping the process is part of the time.
double cat_seconds(const fs::path& file) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execlp("cat", "cat", file.c_str(), nullptr);
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// One start of the editor with a fresh profile; seconds to `needle`.
std::optional<double> editor_run(const fs::path& program, const fs::path& root, int run,
                                 const std::vector<std::string>& extra, const std::string& needle) {
  // Names such as "home-0-empty" and "home-0-file" keep the two series apart. The folder is
  // emptied first, so no settings or cache from an earlier run speed up this one.
  fs::path home = root / ("home-" + std::to_string(run) + (extra.empty() ? "-empty" : "-file"));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  // Gives mode 0700, the access that the XDG rules ask of a runtime folder.
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "UVO_DESKTOP_PROBE=" + (home / "probe").string(),
  };
  fs::create_directories(home / "probe");
  std::vector<std::string> args = {program.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // Taken before the fork, so that creating the process counts here as it does for cat.
  auto start = Clock::now();
  Started s = spawn(args, env);
  auto seconds = until_line(s, needle, start, 60000);
  stop(s);
  return seconds;
}

std::optional<double> best_of(const fs::path& program, const fs::path& root,
                              const std::vector<std::string>& extra, const std::string& needle) {
  std::optional<double> best;
  for (int i = 0; i < kRuns; ++i) {
    auto t = editor_run(program, root, i, extra, needle);
    // One failed run fails the whole series, so a best time is not taken from fewer runs than
    // kRuns.
    if (!t) return std::nullopt;
    best = best ? std::min(*best, *t) : *t;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The second variable marks the program started by xvfb-run. Without it, a wrapper that set no
  // DISPLAY would lead to the program starting itself again and again.
  if (!getenv("DISPLAY") && !getenv("UVO_BENCH_UNDER_XVFB")) {
    // No display: the same program again on a virtual one.
    setenv("UVO_BENCH_UNDER_XVFB", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                               const_cast<char*>("-s"), const_cast<char*>("-screen 0 1600x1000x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 2;
  }
  // Leaves children the X display as the one named in their environment, the same one whether it
  // was given or came from xvfb-run.
  unsetenv("WAYLAND_DISPLAY");
  // The editor is taken from the folder of this binary, whatever the current folder is.
  fs::path program = fs::canonical("/proc/self/exe").parent_path() / "uvo-rudi";
  char pattern[] = "/tmp/uvo-bench-workbench-XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  fs::path root = pattern;
  fs::path file = root / "five-megabytes.txt";
  make_file(file);

  double cat = cat_seconds(file);
  auto shown = best_of(program, root, {}, "uvo-desktop: drawn main");
  auto opened = best_of(program, root, {file.string()}, "uvo: ready");
  // Removed before the results are checked, so a failed bench leaves no files behind either.
  fs::remove_all(root);
  if (!shown || !opened) {
    std::fprintf(stderr, "the editor did not show its window (or did not report the opened file)\n");
    return 1;
  }
  std::printf("bench: workbench_shown_vs_cat %.0f x (target <= 2500)\n", *shown / cat);
  std::printf("bench: workbench_opened_5mb_vs_cat %.0f x (target <= 3000)\n", *opened / cat);
  // The two best times come from separate runs, so noise can make `opened` the smaller one. The
  // cost is then given as 0.
  std::printf("bench: workbench_open_cost_5mb_vs_cat %.1f x (target <= 400)\n",
              std::max(0.0, *opened - *shown) / cat);
  return 0;
}
