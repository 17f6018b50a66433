/*
 * Starts a program and serves its pipes from a single poll loop, writing input while both outputs
 * are read, until all the ends are closed. Passing the time or output limit kills the process
 * group and leaves the loop early; wait() then collects the exit status. Failing to start or to
 * wait is returned as an error, while a failed input write is only noted in the result.
 */
#include "core/git/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/env/path.hpp"
#include "platform/child_process.hpp"

namespace uvo {
namespace {

// Resets the caller's variable to -1, which makes a second close harmless and marks the stream as
// finished for the loop.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pipe ends taken from the child, closed when the run ends however it ends.
struct Ends {
  int write_in = -1, read_out = -1, read_err = -1;
  ~Ends() {
    close_fd(write_in);
    close_fd(read_out);
    close_fd(read_err);
  }
};

}  // namespace

std::expected<ProcessResult, IoError> run_process(const ProcessRun& run) {
  if (run.argv.empty()) return std::unexpected(IoError::with_text("no program to run"));
  // Through the shared helper: git is bound to the editor's lifetime, looked up along absolute
  // PATH entries only, and starts with default signal handling.
  ProcessCommand command;
  command.program = run.argv[0];
  command.args.assign(run.argv.begin() + 1, run.argv.end());
  command.env = run.env;
  // The tool PATH, absolute folders only: never a project's own copy of the program.
  bool own_path = false;
  for (const auto& [name, value] : run.env) own_path = own_path || name == "PATH";
  if (!own_path) command.env.emplace_back("PATH", tool_path_env());
  // Input that is present but empty still gets a pipe, closed below before the loop, so the child
  // reads an immediate end.
  command.stdin_mode = run.input ? Stdio::Pipe : Stdio::Null;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = run.capture_stderr ? Stdio::Pipe : Stdio::Null;
  auto child = spawn_in_job(command);
  if (!child) return std::unexpected(child.error());
  Ends ends;
  if (run.input) ends.write_in = child->take_stdin();
  ends.read_out = child->take_stdout();
  if (run.capture_stderr) ends.read_err = child->take_stderr();
  // References, not copies: a close in the loop must reach `ends`, or its destructor would close
  // the same number again.
  int& in_write = ends.write_in;
  int& out_read = ends.read_out;
  int& err_read = ends.read_err;

  ProcessResult result;
  std::string_view pending = run.input ? std::string_view(*run.input) : std::string_view();
  // A blocking write could stall on a full pipe while the child waits for its output to be read.
  if (in_write >= 0) {
    ::fcntl(in_write, F_SETFL, ::fcntl(in_write, F_GETFL) | O_NONBLOCK);
    if (pending.empty()) close_fd(in_write);
  }
  std::array<char, 65536> buffer;
  auto deadline = run.time_limit ? std::optional(std::chrono::steady_clock::now() + *run.time_limit) : std::nullopt;
  while (in_write >= 0 || out_read >= 0 || err_read >= 0) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        child->kill_group();
        break;
      }
      wait_ms = int(std::min<long long>(left.count(), 60'000));
    }
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    // Closed ends get no slot, so positions shift: once the input is done, slot 0 is standard
    // output.
    int* owners[3];
    auto add = [&](int& fd, short events) {
      if (fd < 0) return;
      fds[count] = {fd, events, 0};
      owners[count++] = &fd;
    };
    add(in_write, POLLOUT);
    add(out_read, POLLIN);
    add(err_read, POLLIN);
    if (::poll(fds.data(), count, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      int& fd = *owners[k];
      if (&fd == &in_write) {
        ssize_t n = ::write(fd, pending.data(), pending.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Only the input ends here; the outputs are still read, so the child's own message is
        // kept.
        if (n < 0) {
          result.input_error = IoError::last();
          close_fd(fd);
          continue;
        }
        pending.remove_prefix(static_cast<size_t>(n));
        if (pending.empty()) close_fd(fd);  // git sees the end of its input
        continue;
      }
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        close_fd(fd);
        continue;
      }
      std::string& into = &fd == &out_read ? result.out : result.err;
      into.append(buffer.data(), static_cast<size_t>(n));
      // With a limit of 10, 8 bytes held and 5 read make 13, cut back to 10; exactly 10 passes.
      if (run.max_output && into.size() > run.max_output) {
        into.resize(run.max_output);
        result.output_too_large = true;
      }
    }
    if (result.output_too_large) {
      child->kill_group();
      break;
    }
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (status->signal == 0) result.status = status->code;
  result.signal = status->signal;
  return result;
}

}  // namespace uvo
