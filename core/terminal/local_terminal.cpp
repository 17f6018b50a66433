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
  // Input and how much of it the master has taken already.
  struct Piece {
    std::string bytes;
    size_t done = 0;
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Piece> queue;
  size_t queued = 0;        // bytes of the queue and of the piece being written not yet taken
  int fd = -1;              // the writer's descriptor, while it lives
  bool busy = false;        // the writer is writing a piece it took from the queue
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

bool terminal_input_fits(size_t queued, size_t bytes) {
  return queued == 0 || bytes <= kTerminalInputLimit - std::min(queued, kTerminalInputLimit);
}

std::string terminal_input_full_text() {
  return "The terminal is not reading its input: " + std::to_string(kTerminalInputLimit >> 20) +
         " MiB already wait for it. This input was not sent.";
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

// Hands `pending` to the output sink whole; false once the start was abandoned.
bool send_output(TerminalOutput& out, const TerminalSinks& sinks, std::string& pending) {
  if (pending.empty()) return true;
  std::string chunk = std::exchange(pending, std::string());
  {
    std::lock_guard flow(out.flow_mutex);
    out.unacknowledged += chunk.size();
  }
  std::lock_guard sink(out.sink_mutex);
  if (out.abandoned) return false;
  if (sinks.output) sinks.output(std::move(chunk));
  return true;
}

// Reads the master and sends what it read from the same thread, so a key's echo costs one
// wake-up here. Output after a quiet spell (an echo) goes at once; output that keeps coming is
// read until the master is empty and gathered for up to the batch delay or a batch's size, so a
// flood becomes a few large messages. Reading pauses while more than the flow limit is sent and
// unacknowledged. After the output ends (or the child has been gone for the drain time with the
// output still open) the exit record follows the last bytes.
void terminal_output_pump(std::shared_ptr<TerminalOutput> out, TerminalSinks sinks, int fd, int stop) {
  name_thread("terminal-read");
  struct Closer {
    int fd, stop;
    ~Closer() {
      ::close(fd);
      ::close(stop);
    }
  } closer{fd, stop};
  std::string buffer(kTerminalReadPiece, '\0');
  std::string pending;
  TerminalBatchTimes batch;
  bool stopping = false;
  bool drained = false;  // the child is gone and its output did not end in time
  auto flush = [&] {
    if (pending.empty()) return true;
    if (!send_output(*out, sinks, pending)) return false;
    batch.sent(Clock::now());
    return true;
  };
  while (true) {
    // Bytes that may still be read: reading goes on while what was sent and not acknowledged,
    // with what is gathered here, is at most the flow limit.
    bool held;
    size_t budget;
    {
      std::lock_guard lock(out->flow_mutex);
      bool closed = out->closed.load();
      held = out->unacknowledged > kTerminalFlowLimit && !closed;
      budget = closed ? SIZE_MAX : held ? 0 : size_t(kTerminalFlowLimit - out->unacknowledged);
    }
    if (held || pending.size() > budget) {
      // What was read goes out before the wait, so the page is never short of it.
      if (!flush()) return;
      if (held) {
        std::unique_lock lock(out->flow_mutex);
        out->flow.wait(lock, [&] {
          return out->unacknowledged <= kTerminalFlowLimit || out->closed.load();
        });
      }
      continue;
    }
    int timeout = -1;
    auto now = Clock::now();
    if (!pending.empty()) {
      timeout = int(std::max<int64_t>(0, batch.left(now).count()));
    } else if (stopping) {
      timeout = kTailPollMs;
    }
    if (stopping) {
      std::optional<Clock::time_point> at;
      {
        std::lock_guard lock(out->output_mutex);
        if (out->exit) at = out->exit->at;
      }
      if (at) {
        auto since = now > *at ? now - *at : Clock::duration::zero();
        if (since >= kDrainTime) {
          drained = true;
          break;
        }
        int left = int(std::chrono::ceil<std::chrono::milliseconds>(kDrainTime - since).count());
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready = ::poll(fds, stopping ? 1 : 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (!stopping && ready > 0 && (fds[1].revents & POLLIN)) stopping = true;
    bool ended = false;
    if (ready > 0 && fds[0].revents) {
      // Everything the master holds now, up to a batch.
      bool was_empty = pending.empty();
      while (pending.size() < kTerminalSendBatch && pending.size() <= budget) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
          pending.append(buffer.data(), size_t(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        ended = true;  // end of stream or a read failure
        break;
      }
      // The first output after a quiet spell is not held back.
      if (was_empty && !pending.empty() && batch.start(Clock::now()) && !flush()) return;
    } else if (stopping && ready == 0 && pending.empty()) {
      ended = true;  // released and quiet: the output has ended
    }
    if (ended) break;
    if (!pending.empty() && batch.due(pending.size(), Clock::now()) && !flush()) return;
  }
  if (!flush()) return;
  std::optional<int32_t> code;
  {
    std::unique_lock lock(out->output_mutex);
    out->eof = !drained;
    out->data.wait(lock, [&] { return out->exit.has_value(); });
    code = out->exit->rudi;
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

// Writes all of `bytes` from `done` on to the non-blocking master, waiting for room when it is
// full; false when the master refuses.
bool write_all(int fd, const std::string& bytes, size_t done) {
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Writes input the master had no room for when it was given (a large paste, a shell that does
// not read); input that fits is written by LocalTerminal::write itself.
void terminal_input_writer(std::shared_ptr<LocalTerminal::Input> input, int fd) {
  name_thread("terminal-write");
  size_t written = 0;  // the last piece's bytes, taken by the master
  while (true) {
    LocalTerminal::Input::Piece piece;
    {
      std::unique_lock lock(input->mutex);
      input->queued -= written;
      written = 0;
      input->busy = false;
      input->ready.wait(lock, [&] { return !input->queue.empty() || !input->sender || input->child_ended; });
      if (input->queue.empty()) break;
      piece = std::move(input->queue.front());
      input->queue.pop_front();
      input->busy = true;
    }
    if (!write_all(fd, piece.bytes, piece.done)) break;
    written = piece.bytes.size() - piece.done;
  }
  {
    std::lock_guard lock(input->mutex);
    input->receiver = false;
    input->busy = false;
    input->fd = -1;
    input->queue.clear();
    input->queued = 0;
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
    if (!terminal_input_fits(input_->queued, bytes.size()))
      return std::unexpected(IoError::with_text(terminal_input_full_text()));
    // Written here when nothing is waiting before it and the master has room (a key, a line):
    // a hand-over to the writer thread would cost the key's echo a wake-up. The master does not
    // block; what it has no room for is left to the writer, after anything queued.
    size_t done = 0;
    if (input_->queue.empty() && !input_->busy && input_->fd >= 0 && !input_->child_ended) {
      while (done < bytes.size()) {
        ssize_t n = ::write(input_->fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) done += size_t(n);
        else if (!(n < 0 && errno == EINTR)) break;
      }
      if (done == bytes.size()) return {};
    }
    input_->queued += bytes.size() - done;
    input_->queue.push_back({std::move(bytes), done});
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
  // The descriptors share one open master: none of them blocks, so a write never holds the
  // thread that gives it and the reader can empty the master before it sends.
  if (int flags = ::fcntl(read_fd, F_GETFL); flags >= 0) ::fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);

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
      start([out, sinks, read_fd, stop_for_reader] { terminal_output_pump(out, sinks, read_fd, stop_for_reader); });
  if (!ok) {
    close_fd(read_fd);
    close_fd(stop_for_reader);
  }
  if (ok) ok = start([killer, out, console, input] { terminal_exit_watch(killer, out, console, input); });
  if (ok) {
    input->fd = write_fd;
    ok = start([input, write_fd] { terminal_input_writer(input, write_fd); });
    if (!ok) input->fd = -1;
  }
  if (!ok) {
    {
      std::lock_guard sink(out->sink_mutex);
      out->abandoned = true;
    }
    if (started < 3) close_fd(write_fd);
    // The child of a failed start does not stay behind. Threads already running see the end
    // of the child like any exit; without the exit watch the master is released here.
    {
      std::lock_guard lock(killer->mutex);
      killer->killed = true;
      killer->child.terminate();
      if (started < 2) killer->reaped = true;
    }
    terminal->output_->close_flow();
    if (started < 2) {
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
