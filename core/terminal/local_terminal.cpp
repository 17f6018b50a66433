#include "core/terminal/local_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/pty.hpp"

namespace uvo {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSenderWait = std::chrono::milliseconds(100);
constexpr auto kBatchDelay = std::chrono::milliseconds(8);
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// After the master is released, output still readable within this time is read; then the end.
constexpr int kTailPollMs = 100;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct LocalTerminal::Console {
  std::mutex mutex;
  int master = -1;  // -1 once the exit watch released it
  int stop = -1;    // eventfd: told to the reader when the master is released
  ~Console() {
    close_fd(master);
    close_fd(stop);
  }
};

struct LocalTerminal::Input {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool sender = true;       // false after kill: no more input
  bool receiver = true;     // false once the writer thread ended
  bool child_ended = false; // the writer ends once it has written what was queued
};

struct LocalTerminal::Killer {
  std::mutex mutex;
  JobChild child;
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;
};

std::string terminal_exit_record(std::optional<int32_t> code) {
  return std::string("{\"type\":\"exit\",\"rudi\":") + (code ? std::to_string(*code) : "null") + "}";
}

void send_terminal_exit(const TerminalSinks& sinks, std::optional<int32_t> code) {
  if (sinks.events) sinks.events(terminal_exit_record(code));
}

void TerminalOutput::close_flow() {
  std::lock_guard lock(flow_mutex);
  closed.store(true);
  flow.notify_all();
}

namespace {

void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

void terminal_output_reader(std::shared_ptr<TerminalOutput> out, int fd, int stop) {
  name_thread("terminal-read");
  std::string buffer(kTerminalReadPiece, '\0');
  bool stopping = false;
  while (true) {
    {
      std::unique_lock lock(out->flow_mutex);
      out->flow.wait(lock, [&] {
        return out->unacknowledged <= kTerminalFlowLimit || out->closed.load();
      });
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready = ::poll(fds, stopping ? 1 : 2, stopping ? kTailPollMs : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (!stopping && ready > 0 && (fds[1].revents & POLLIN)) stopping = true;
    ssize_t n = 0;
    if (ready > 0 && fds[0].revents) {
      n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
    } else if (stopping && ready == 0) {
      n = 0;  // released and quiet: the output has ended
    } else {
      continue;
    }
    if (n <= 0) break;
    {
      std::lock_guard lock(out->output_mutex);
      out->pending.append(buffer.data(), size_t(n));
    }
    out->data.notify_all();
  }
  {
    std::lock_guard lock(out->output_mutex);
    out->eof = true;
  }
  out->data.notify_all();
  ::close(fd);
  ::close(stop);
}

void terminal_output_sender(std::shared_ptr<TerminalOutput> out, TerminalSinks sinks) {
  name_thread("terminal-flush");
  std::optional<int32_t> code;
  Clock::time_point last_sent{};
  while (true) {
    std::unique_lock lock(out->output_mutex);
    bool finish = false;
    while (out->pending.empty()) {
      if (out->exit && out->eof) {
        finish = true;
        break;
      }
      if (out->exit) {
        auto now = Clock::now();
        auto since = now > out->exit->at ? now - out->exit->at : Clock::duration::zero();
        if (since >= kDrainTime) {
          finish = true;
          break;
        }
      }
      out->data.wait_for(lock, kSenderWait);
    }
    if (finish) {
      code = out->exit->rudi;
      break;
    }
    // Output after a quiet spell (the echo of a key) goes at once; output that keeps coming is
    // gathered into one message per batch delay.
    if (auto due = last_sent + kBatchDelay;
        out->pending.size() < kTerminalReadPiece && !out->eof && Clock::now() < due) {
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
    }
    std::string chunk = std::exchange(out->pending, std::string());
    lock.unlock();
    last_sent = Clock::now();
    {
      std::lock_guard flow(out->flow_mutex);
      out->unacknowledged += chunk.size();
    }
    std::lock_guard sink(out->sink_mutex);
    if (out->abandoned) return;
    if (sinks.output) sinks.output(std::move(chunk));
  }
  std::lock_guard sink(out->sink_mutex);
  if (!out->abandoned) send_terminal_exit(sinks, code);
}

void terminal_exit_watch(std::shared_ptr<LocalTerminal::Killer> killer, std::shared_ptr<TerminalOutput> out,
                         std::shared_ptr<LocalTerminal::Console> console,
                         std::shared_ptr<LocalTerminal::Input> input) {
  name_thread("terminal-wait");
  std::optional<int32_t> code;
  // Wait without reaping, so that a kill never reaches a recycled process id.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, id_t(killer->pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  {
    std::lock_guard lock(killer->mutex);
    auto status = killer->child.wait();
    killer->reaped = true;
    if (killer->killed) {
      code = 1;
    } else if (status) {
      // A child ended by a signal reads as the shells write it: 128 + the signal.
      code = status->signal ? 128 + status->signal : status->code;
    }
  }
  out->close_flow();
  {
    std::lock_guard lock(out->output_mutex);
    out->exit = TerminalOutput::Exit{code, Clock::now()};
  }
  out->data.notify_all();
  {
    std::lock_guard lock(console->mutex);
    close_fd(console->master);
    uint64_t one = 1;
    if (console->stop >= 0) (void)!::write(console->stop, &one, sizeof one);
  }
  // A pty takes input after its child ended without complaint; nothing reads it any more, so
  // later writes are refused as a broken pipe.
  {
    std::lock_guard lock(input->mutex);
    input->child_ended = true;
  }
  input->ready.notify_all();
}

void terminal_input_writer(std::shared_ptr<LocalTerminal::Input> input, int fd) {
  name_thread("terminal-write");
  while (true) {
    std::string bytes;
    {
      std::unique_lock lock(input->mutex);
      input->ready.wait(lock, [&] { return !input->queue.empty() || !input->sender || input->child_ended; });
      if (input->queue.empty()) break;
      bytes = std::move(input->queue.front());
      input->queue.pop_front();
    }
    size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      done += size_t(n);
    }
    if (failed) break;
  }
  {
    std::lock_guard lock(input->mutex);
    input->receiver = false;
    input->queue.clear();
  }
  ::close(fd);
}

}  // namespace

LocalTerminal::~LocalTerminal() {
  kill();
}

void LocalTerminal::ack(uint64_t bytes) {
  std::lock_guard lock(output_->flow_mutex);
  output_->unacknowledged -= std::min(bytes, output_->unacknowledged);
  if (output_->unacknowledged <= kTerminalFlowLimit) output_->flow.notify_all();
}

std::expected<void, IoError> LocalTerminal::write(std::string bytes) {
  {
    std::lock_guard lock(input_->mutex);
    if (!input_->sender || !input_->receiver) return std::unexpected(IoError::from_errno(EPIPE));
    input_->queue.push_back(std::move(bytes));
  }
  input_->ready.notify_one();
  return {};
}

std::expected<void, IoError> LocalTerminal::resize(uint16_t cols, uint16_t rows) {
  std::lock_guard lock(console_->mutex);
  if (console_->master < 0) return {};
  return resize_pty(console_->master, std::max(cols, kTerminalMinCols),
                    std::max(rows, kTerminalMinRows));
}

void LocalTerminal::kill() {
  output_->close_flow();
  {
    std::lock_guard lock(input_->mutex);
    input_->sender = false;
  }
  input_->ready.notify_all();
  std::lock_guard lock(killer_->mutex);
  if (killer_->reaped || killer_->killed) return;
  killer_->killed = true;
  killer_->child.kill_group();
}

std::expected<std::shared_ptr<LocalTerminal>, IoError> start_local_pty(
    LocalLaunch launch, TerminalSinks sinks, const std::function<bool(int)>& thread_gate) {
  auto pty = open_pty(std::max(launch.cols, kTerminalMinCols), std::max(launch.rows, kTerminalMinRows));
  if (!pty) return std::unexpected(pty.error());
  auto console = std::make_shared<LocalTerminal::Console>();
  console->master = pty->master;

  ProcessCommand command;
  command.program = launch.program;
  command.args = std::move(launch.args);
  command.env = std::move(launch.env);
  command.controlling_tty = pty->slave;
  std::error_code ec;
  if (launch.cwd && !launch.cwd->empty() && fs::is_directory(*launch.cwd, ec)) {
    command.cwd = *launch.cwd;
  } else if (const char* home = std::getenv("HOME"); home && fs::is_directory(home, ec)) {
    command.cwd = home;
  }

  // The reader's and the writer's own descriptors, so that releasing the master at the exit
  // never pulls one from under a blocked call.
  int read_fd = ::fcntl(pty->master, F_DUPFD_CLOEXEC, 0);
  int write_fd = read_fd >= 0 ? ::fcntl(pty->master, F_DUPFD_CLOEXEC, 0) : -1;
  int stop_fd = write_fd >= 0 ? ::eventfd(0, EFD_CLOEXEC) : -1;
  if (stop_fd < 0) {
    IoError error = IoError::last();
    close_fd(read_fd);
    close_fd(write_fd);
    return std::unexpected(error);
  }
  int stop_for_reader = ::fcntl(stop_fd, F_DUPFD_CLOEXEC, 0);
  console->stop = stop_fd;

  auto killer = std::make_shared<LocalTerminal::Killer>();
  auto child = spawn_in_job(command);
  if (!child) {
    close_fd(read_fd);
    close_fd(write_fd);
    close_fd(stop_for_reader);
    return std::unexpected(child.error());
  }
  killer->pid = child->pid();
  killer->child = std::move(*child);

  auto terminal = std::shared_ptr<LocalTerminal>(new LocalTerminal());
  terminal->pid_ = uint32_t(killer->pid);
  terminal->output_ = std::make_shared<TerminalOutput>();
  terminal->console_ = console;
  terminal->input_ = std::make_shared<LocalTerminal::Input>();
  terminal->killer_ = killer;

  int started = 0;
  auto start = [&](auto&& body) -> std::expected<void, IoError> {
    if (thread_gate && !thread_gate(started)) return std::unexpected(IoError::from_errno(EAGAIN));
    try {
      std::thread(std::forward<decltype(body)>(body)).detach();
    } catch (const std::system_error& e) {
      return std::unexpected(IoError::from_errno(e.code().value()));
    }
    ++started;
    return {};
  };
  auto out = terminal->output_;
  auto input = terminal->input_;
  std::expected<void, IoError> ok =
      start([out, read_fd, stop_for_reader] { terminal_output_reader(out, read_fd, stop_for_reader); });
  if (!ok) {
    close_fd(read_fd);
    close_fd(stop_for_reader);
  }
  if (ok) ok = start([out, sinks] { terminal_output_sender(out, sinks); });
  if (ok) ok = start([killer, out, console, input] { terminal_exit_watch(killer, out, console, input); });
  if (ok) {
    ok = start([input, write_fd] { terminal_input_writer(input, write_fd); });
  }
  if (!ok) {
    {
      std::lock_guard sink(out->sink_mutex);
      out->abandoned = true;
    }
    if (started < 4) close_fd(write_fd);
    // The child of a failed start does not stay behind. Threads already running see the end
    // of the child like any exit; without the exit watch the master is released here.
    {
      std::lock_guard lock(killer->mutex);
      killer->killed = true;
      killer->child.terminate();
      if (started < 3) killer->reaped = true;
    }
    terminal->output_->close_flow();
    if (started < 3) {
      std::lock_guard lock(console->mutex);
      close_fd(console->master);
      uint64_t one = 1;
      (void)!::write(console->stop, &one, sizeof one);
      {
        std::lock_guard out_lock(out->output_mutex);
        out->exit = TerminalOutput::Exit{1, Clock::now()};
      }
      out->data.notify_all();
    }
    {
      std::lock_guard lock(input->mutex);
      input->sender = false;
      input->receiver = false;
    }
    input->ready.notify_all();
    return std::unexpected(ok.error());
  }
  return terminal;
}

}  // namespace uvo
