/*
 * Works out the folders in which tools are looked up, by joining the PATH of this process with the
 * one a login shell prints. The first call that needs the shell's answer starts a detached thread,
 * which runs the shell and stores the result in one shared Probe under its mutex; callers wait on
 * its condition variable until a common deadline. The merged list is not cached: each lookup
 * computes it anew, so folders from a late answer turn up in later calls.
 */
#include "core/env/path.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/child_process.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBegin = "__UVO_PATH_BEGIN__";
constexpr std::string_view kEnd = "__UVO_PATH_END__";
constexpr auto kProbeLimit = std::chrono::seconds(3);

// Stops at one character so that the root survives: "/b/" gives "/b", while "/" and "//" both give
// "/".
std::string without_trailing_slashes(const std::string& folder) {
  size_t end = folder.size();
  while (end > 1 && folder[end - 1] == '/') --end;
  return folder.substr(0, end);
}

// An empty or relative SHELL falls through to the passwd entry. The empty string returned when
// neither is absolute makes probe_login_shell_path answer nullopt without starting a process.
std::string user_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && shell[0] == '/') return shell;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/')
    return pw->pw_shell;
  return {};
}

// Profile scripts can be slow (version managers rehash their shims) and must never be cut
// short: a shell killed half-way can leave their lock files behind. So the answer is awaited for
// a few seconds only, and a late one is kept for later calls; the probe itself may run on up to
// kProbeGiveUp before it is asked to end.
struct Probe {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool started = false;
  bool done = false;
  // Set once by the first caller and not renewed: with a limit of 3 s, a call 10 s after the first
  // returns at once with whatever path holds.
  std::chrono::steady_clock::time_point answer_by;  // callers wait until then at most
  std::optional<std::string> path;
};

Probe& probe() {
  static Probe p;
  return p;
}

constexpr auto kProbeGiveUp = std::chrono::seconds(120);

}  // namespace

std::optional<std::string> probe_login_shell_path(const std::string& shell) {
  if (shell.empty()) return std::nullopt;
  // A fixed command line: nothing from outside reaches it.
  ProcessCommand command;
  command.program = shell;
  // The shell itself expands ${PATH} after its login scripts have run; the markers let the value
  // be picked out of whatever those scripts print.
  command.args = {"-l", "-c",
                  "printf '%s' \"" + std::string(kBegin) + "${PATH}" + std::string(kEnd) + "\""};
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  auto child = spawn_in_job(command);
  if (!child) return std::nullopt;

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + kProbeGiveUp;
  int fd = child->stdout_fd();
  bool finished = false;
  while (!finished) {
    // Recomputed each round, so interrupted polls and small reads use up one common allowance
    // instead of restarting it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) output.append(buf, static_cast<size_t>(n));
    // The end marker is the answer; something the profile left running may hold the pipe.
    if (n <= 0 || output.size() > (1 << 20) || output.find(kEnd) != std::string::npos)
      finished = true;
  }
  // With finished set, the shell gets 100 waits of 50 ms, about 5 s, to exit by itself; otherwise
  // it gets SIGTERM and about 2 s. The negative pid addresses a whole process group.
  if (finished) {
    for (int i = 0; i < 100 && !child->try_wait(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } else {
    // Asked politely first, so that the scripts' own clean-up runs.
    ::kill(-child->pid(), SIGTERM);
    for (int i = 0; i < 40 && !child->try_wait(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  child->terminate();
  return parse_login_path_probe(output);
}

namespace {}  // namespace

std::vector<std::string> split_path_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && piece[0] == '/') out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> merge_path_lists(const std::vector<std::string>& first,
                                          const std::vector<std::string>& more) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  auto add = [&](const std::string& folder) {
    std::string key = without_trailing_slashes(folder);
    for (const auto& s : seen)
      if (s == key) return;
    seen.push_back(std::move(key));
    out.push_back(folder);
  };
  for (const auto& f : first) add(f);
  for (const auto& f : more) add(f);
  return out;
}

std::optional<std::string> parse_login_path_probe(std::string_view output) {
  // The last pair: profile scripts may print anything before the probe's own line.
  size_t begin = output.rfind(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kBegin.size();
  // Searched from begin on, so an end marker printed earlier is not matched. When the markers
  // touch, the result is an empty string, not nullopt.
  size_t end = output.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(output.substr(begin, end - begin));
}

std::optional<std::string> login_shell_path() {
  Probe& p = probe();
  std::unique_lock lock(p.mutex);
  if (!p.started) {
    p.started = true;
    p.answer_by = std::chrono::steady_clock::now() + kProbeLimit;
    // The shell runs without the mutex held; the thread takes it only to publish. The caller's
    // lock is no obstacle, since wait_until releases it while waiting.
    std::thread([] {
      auto path = probe_login_shell_path(user_shell());
      Probe& q = probe();
      std::lock_guard inner(q.mutex);
      q.path = std::move(path);
      q.done = true;
      q.done_cv.notify_all();
    }).detach();
  }
  p.done_cv.wait_until(lock, p.answer_by, [&] { return p.done; });
  return p.path;
}

std::vector<std::string> effective_path() {
  const char* own = std::getenv("PATH");
  std::vector<std::string> process = split_path_list(own ? own : "");
  std::vector<std::string> login;
  if (auto shell_path = login_shell_path()) login = split_path_list(*shell_path);
  return merge_path_lists(process, login);
}

std::string tool_path_env() {
  std::string out;
  for (const auto& folder : effective_path()) {
    if (!out.empty()) out += ':';
    out += folder;
  }
  return out;
}

std::optional<fs::path> find_in_folders(std::string_view name,
                                        const std::vector<std::string>& folders) {
  if (name.empty()) return std::nullopt;
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because access with X_OK also succeeds for folders that can be searched.
  auto usable = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  fs::path as_given{std::string(name)};
  if (as_given.is_absolute()) return usable(as_given) ? std::optional(as_given) : std::nullopt;
  for (const auto& folder : folders) {
    fs::path candidate = fs::path(folder) / as_given;
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(std::string_view name) {
  return find_in_folders(name, effective_path());
}

// The folder is put in front without removing a later repetition: "/a" with a tool PATH of "/a:/b"
// gives "/a:/a:/b".
std::string path_with_folder(const std::string& folder) {
  if (folder.find(':') != std::string::npos) return {};
  std::string value = folder;
  for (const auto& entry : split_path_list(tool_path_env())) value += ":" + entry;
  return value;
}

}  // namespace uvo
