#pragma once
// Child processes bound to the application's lifetime. Each tool process (language server, npm,
// PHP, git ...) runs in a process group of its own; the editor's keeper process, forked at
// start-up before any thread, kills every registered group when the editor ends in any way,
// SIGKILL included. A JobChild kills its group when it is terminated or released.
//
// Children get argv, never a shell string; descriptors the parent keeps are close-on-exec; the
// child starts with default signal dispositions and an empty signal mask.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"

namespace uvo {

enum class Stdio { Inherit, Null, Pipe };

struct ProcessCommand {
  // A path, or a bare name looked up along the PATH of the child's environment (absolute
  // entries only: a relative entry would run a project's own copy of the program).
  std::string program;
  std::vector<std::string> args;  // without the program itself
  // Variables set (or replaced) on top of the inherited environment; with clear_env, the
  // child's whole environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  bool clear_env = false;
  std::filesystem::path cwd;  // empty: the parent's current folder
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Merge the child's standard error into its standard output (stderr_mode is then ignored).
  bool stderr_to_stdout = false;
  // A terminal's slave device: the child starts a session of its own (its process group has the
  // child's id, as for every job child), the device becomes its controlling terminal and its
  // standard input, output and error; the Stdio modes are then ignored.
  std::string controlling_tty;
};

// The way a child ended: exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // -1 when ended by a signal
  int signal = 0;  // 0 when it exited
  bool success() const { return code == 0; }
};

class JobChild {
 public:
  JobChild() = default;
  JobChild(JobChild&& other) noexcept;
  JobChild& operator=(JobChild&& other) noexcept;
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;
  // Terminates the child's group if not done yet, then closes the pipe ends still held.
  ~JobChild();

  pid_t pid() const { return pid_; }
  // Whether the group is registered with the keeper (false when no keeper runs).
  bool bound() const { return bound_; }

  // The parent's pipe ends (-1 when not piped, or already taken/closed). take_* hands the
  // descriptor over to the caller, who must close it.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  int take_stdin();
  int take_stdout();
  int take_stderr();
  void close_stdin();

  // Waits for the child itself to end (not for processes it left behind) and returns how it
  // ended; repeated calls answer the same status.
  std::expected<ExitStatus, IoError> wait();
  // The status if the child has ended, else nothing; never blocks.
  std::optional<ExitStatus> try_wait();

  // Kills the whole group (the child and everything it started), then reaps the child.
  // Repeated calls do nothing.
  void terminate();

  // Sends SIGKILL to the whole group without waiting (the record stays until released, which
  // reaps it).
  void kill_group();

 private:
  friend std::expected<JobChild, IoError> spawn_in_job(const ProcessCommand& command);
  friend std::expected<pid_t, IoError> spawn_detached(const ProcessCommand& command);
  static std::expected<JobChild, IoError> start(const ProcessCommand& command);
  void release_fds();
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  bool bound_ = false;
  bool done_ = false;
  std::optional<ExitStatus> status_;
};

// Starts the child in a process group of its own and registers the group with the keeper.
// Fails with the error of starting the program (not found, not executable ...).
std::expected<JobChild, IoError> spawn_in_job(const ProcessCommand& command);

// Starts a process that is not bound to the editor (its own process group, never killed by the
// keeper): the editor started by a waiting process, a restart. Pipes are not offered; the
// caller reaps the process or leaves it to init.
std::expected<pid_t, IoError> spawn_detached(const ProcessCommand& command);

// The program as spawn_in_job would run it: a name without "/" looked up along `path_value`
// (':'-separated; empty and relative entries skipped); a name with "/" as given.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::string& path_value);

// Forks the keeper. Call once at start-up, before any thread exists; false when it could not be
// forked (children then run unbound). Later calls do nothing and answer the first result.
bool start_process_keeper();

}  // namespace uvo
