#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

extern char** environ;

namespace uvo {
namespace {

// The write end of the pipe to the keeper; -1 when no keeper runs. Close-on-exec, so that no
// child holds it: the keeper sees end-of-file exactly when the editor is gone.
std::atomic<int> g_keeper_fd{-1};
std::atomic<int> g_keeper_state{0};  // 0 not tried, 1 running, 2 failed

enum : int32_t { kAdd = 1, kRemove = 2 };

struct KeeperMessage {
  int32_t op;
  int32_t pgid;
};

// Messages are 8 bytes, below PIPE_BUF, so writes from several threads never interleave.
bool tell_keeper(int32_t op, pid_t pgid) {
  int fd = g_keeper_fd.load();
  if (fd < 0) return false;
  KeeperMessage m{op, static_cast<int32_t>(pgid)};
  ssize_t n;
  do {
    n = ::write(fd, &m, sizeof m);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof m);
}

[[noreturn]] void keeper_main(int fd) {
  // Stay alive through the signals a terminal or a session sends the whole group: the keeper
  // must outlive the editor long enough to end the tools.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
    signal(sig, SIG_IGN);
  prctl(PR_SET_NAME, "uvo-keeper", 0, 0, 0);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  if (fd != 3) {
    dup2(fd, 3);
    fd = 3;
  }
  close_range(4, ~0u, 0);

  std::set<pid_t> groups;
  KeeperMessage m{};
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&m) + have, sizeof m - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have < sizeof m) continue;
    have = 0;
    if (m.pgid <= 1) continue;
    if (m.op == kAdd) groups.insert(m.pgid);
    if (m.op == kRemove) groups.erase(m.pgid);
  }
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  _exit(0);
}

std::vector<std::string> build_env(const ProcessCommand& c) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& name, const std::string& value) {
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = value;
  };
  if (!c.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      put(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& name : c.env_remove) vars.erase(name);
  for (const auto& [name, value] : c.env) put(name, value);
  std::vector<std::string> out;
  for (const auto& name : order)
    if (auto it = vars.find(name); it != vars.end()) out.push_back(name + "=" + it->second);
  return out;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitStatus decode_status(int st) {
  if (WIFEXITED(st)) return ExitStatus{WEXITSTATUS(st), 0};
  if (WIFSIGNALED(st)) return ExitStatus{-1, WTERMSIG(st)};
  return ExitStatus{};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::optional<std::string> resolve_program(const std::string& program,
                                           const std::string& path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string folder = path_value.substr(start, end - start);
    if (!folder.empty() && folder[0] == '/') {
      std::string candidate = folder.back() == '/' ? folder + program : folder + "/" + program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool start_process_keeper() {
  int state = g_keeper_state.load();
  if (state != 0) return state == 1;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_keeper_state = 2;
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_keeper_state = 2;
    return false;
  }
  if (pid == 0) {
    ::close(fds[1]);
    keeper_main(fds[0]);
  }
  ::close(fds[0]);
  g_keeper_fd = fds[1];
  g_keeper_state = 1;
  return true;
}

std::expected<JobChild, IoError> JobChild::start(const ProcessCommand& command) {
  std::vector<std::string> env = build_env(command);
  std::string path_value = env_value(env, "PATH");
  if (path_value.empty() && command.program.find('/') == std::string::npos)
    path_value = "/usr/local/bin:/usr/bin:/bin";
  auto program = resolve_program(command.program, path_value);
  if (!program) return std::unexpected(IoError::from_errno(ENOENT));

  JobChild child;
  int child_ends[3] = {-1, -1, -1};
  int* parent_ends[3] = {&child.stdin_fd_, &child.stdout_fd_, &child.stderr_fd_};
  Stdio modes[3] = {command.stdin_mode, command.stdout_mode,
                    command.stderr_to_stdout ? Stdio::Inherit : command.stderr_mode};
  if (!command.controlling_tty.empty())
    for (Stdio& mode : modes) mode = Stdio::Inherit;
  auto close_child_ends = [&] {
    for (int& fd : child_ends) close_fd(fd);
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] != Stdio::Pipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      IoError error = IoError::last();
      close_child_ends();
      return std::unexpected(error);
    }
    // stdin: the child reads p[0]; the others: the child writes p[1].
    child_ends[i] = i == 0 ? p[0] : p[1];
    *parent_ends[i] = i == 0 ? p[1] : p[0];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool tty = !command.controlling_tty.empty();
  if (tty) {
    // Opened after setsid and without O_NOCTTY, so it becomes the controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, command.controlling_tty.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  for (int i = 0; i < 3 && !tty; ++i) {
    if (modes[i] == Stdio::Pipe) posix_spawn_file_actions_adddup2(&actions, child_ends[i], i);
    if (modes[i] == Stdio::Null)
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (command.stderr_to_stdout && !tty) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing but the three standard streams goes to the child. Descriptors the libraries open
  // without close-on-exec (the sockets Asio accepts among them) would otherwise live on in a
  // shell: a connection the editor closed would stay open to its peer, unanswered.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, (tty ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (!tty) posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program->c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_child_ends();
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  child.pid_ = pid;
  return child;
}

std::expected<JobChild, IoError> spawn_in_job(const ProcessCommand& command) {
  auto child = JobChild::start(command);
  if (child) child->bound_ = tell_keeper(kAdd, child->pid_);
  return child;
}

std::expected<pid_t, IoError> spawn_detached(const ProcessCommand& command) {
  ProcessCommand plain = command;
  for (Stdio* mode : {&plain.stdin_mode, &plain.stdout_mode, &plain.stderr_mode})
    if (*mode == Stdio::Pipe) *mode = Stdio::Inherit;
  auto child = JobChild::start(plain);
  if (!child) return std::unexpected(child.error());
  child->done_ = true;  // released without being killed
  return child->pid_;
}

JobChild::JobChild(JobChild&& o) noexcept {
  *this = std::move(o);
}

JobChild& JobChild::operator=(JobChild&& o) noexcept {
  if (this == &o) return *this;
  terminate();
  release_fds();
  pid_ = std::exchange(o.pid_, -1);
  stdin_fd_ = std::exchange(o.stdin_fd_, -1);
  stdout_fd_ = std::exchange(o.stdout_fd_, -1);
  stderr_fd_ = std::exchange(o.stderr_fd_, -1);
  bound_ = std::exchange(o.bound_, false);
  done_ = std::exchange(o.done_, true);
  status_ = std::exchange(o.status_, std::nullopt);
  return *this;
}

JobChild::~JobChild() {
  terminate();
  release_fds();
}

void JobChild::release_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

int JobChild::take_stdin() {
  return std::exchange(stdin_fd_, -1);
}
int JobChild::take_stdout() {
  return std::exchange(stdout_fd_, -1);
}
int JobChild::take_stderr() {
  return std::exchange(stderr_fd_, -1);
}
void JobChild::close_stdin() {
  close_fd(stdin_fd_);
}

std::expected<ExitStatus, IoError> JobChild::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(IoError::last());
  status_ = decode_status(st);
  return *status_;
}

std::optional<ExitStatus> JobChild::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decode_status(st);
  return status_;
}

void JobChild::kill_group() {
  if (done_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!status_) ::kill(pid_, SIGKILL);
}

void JobChild::terminate() {
  if (done_ || pid_ <= 0) return;
  done_ = true;
  // The group first: it holds whatever the child started, also after the child itself ended.
  ::kill(-pid_, SIGKILL);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  if (bound_) tell_keeper(kRemove, pid_);
  bound_ = false;
}

}  // namespace uvo
