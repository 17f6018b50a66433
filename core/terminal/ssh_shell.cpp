#include "core/terminal/ssh_shell.hpp"

#include <libssh/callbacks.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/ssh/session_channel.hpp"

namespace uvo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleWait = std::chrono::milliseconds(20);
// After our close, how long the server has to answer it before the channel is let go.
constexpr auto kCloseGrace = std::chrono::seconds(2);

// What the server reports on the channel, noted by libssh's callbacks (inside the connection's
// lock), so that reading the exit status never waits on the network.
struct ChannelNotes {
  ssh_channel_callbacks_struct callbacks{};
  std::optional<int32_t> exit;
  bool closed = false;

  ChannelNotes() {
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      static_cast<ChannelNotes*>(self)->exit = int32_t(status);
    };
    callbacks.channel_close_function = [](ssh_session, ssh_channel, void* self) {
      static_cast<ChannelNotes*>(self)->closed = true;
    };
  }
};

// A freed channel that the server has not closed yet stays inside libssh, and so would its
// callbacks: they go first, so a late exit status never writes into notes that are gone.
void free_channel(ssh_channel channel, ChannelNotes* notes) {
  if (notes) ssh_remove_channel_callbacks(channel, &notes->callbacks);
  ssh_channel_free(channel);
}

void ssh_shell_task(std::shared_ptr<SshConnection> conn, ssh_channel channel, std::unique_ptr<ChannelNotes> notes,
          std::shared_ptr<ShellFlow> shared, TerminalSinks sinks) {
  pthread_setname_np(pthread_self(), "terminal-ssh");
  std::vector<char> buf(kTerminalReadPiece);
  bool input_done = false;
  std::optional<Clock::time_point> closing_since;
  std::optional<int32_t> status;
  std::deque<ShellCommand> todo;
  std::string pending_write;
  bool freed = false;
  // Output read and not yet sent. While output keeps coming it gathers for a batch delay (or up to
  // a batch), as in a local terminal: the channel brings a few KiB at a time, and a flood sent as
  // it is read costs the page a message for each of them.
  std::string pending;
  TerminalBatchTimes batch;
  auto send = [&] {
    if (pending.empty()) return;
    std::string out = std::exchange(pending, std::string());
    shared->unacked.fetch_add(out.size());
    batch.sent(Clock::now());
    if (sinks.output) sinks.output(std::move(out));
  };
  while (true) {
    if (!input_done) {
      std::lock_guard lock(shared->mutex);
      while (!shared->queue.empty()) {
        todo.push_back(std::move(shared->queue.front()));
        shared->queue.pop_front();
      }
    }
    bool progressed = false;
    bool ended = false;
    const bool was_empty = pending.empty();
    bool may_read = shared->closed.load() || shared->unacked.load() <= kTerminalFlowLimit;
    // Taken before looking, so output that a pass of the session task brings between the look
    // and the wait is not left waiting.
    const uint64_t mark = conn->activity_mark();
    conn->run([&](ssh_session s) {
      if (conn->channels_gone()) {
        ended = true;
        freed = true;
        return;
      }
      // Closed: input the server has not taken is dropped, or a shell that does not read would
      // never reach its close.
      if (!input_done && shared->closed.load()) {
        pending_write.clear();
        std::erase_if(todo, [](const ShellCommand& c) { return !std::holds_alternative<ShellClose>(c); });
      }
      // Input in queue order; a write waits for the server's window, so it goes in pieces.
      while (!input_done && (!pending_write.empty() || !todo.empty())) {
        if (!pending_write.empty()) {
          uint32_t window = ssh_channel_window_size(channel);
          if (window == 0) break;
          size_t n = std::min<size_t>({pending_write.size(), window, 32768});
          int w = ssh_channel_write(channel, pending_write.data(), uint32_t(n));
          if (w < 0) {
            input_done = true;
            break;
          }
          pending_write.erase(0, size_t(w));
          shared->input_bytes.fetch_sub(size_t(w));
          progressed = true;
          continue;
        }
        ShellCommand c = std::move(todo.front());
        todo.pop_front();
        if (auto* write = std::get_if<ShellWrite>(&c)) {
          pending_write = std::move(write->bytes);
        } else if (auto* size = std::get_if<ShellResize>(&c)) {
          ssh_channel_change_pty_size(channel, std::max(size->cols, kTerminalMinCols),
                                      std::max(size->rows, kTerminalMinRows));
        } else {
          if (ssh_channel_is_open(channel)) {
            ssh_channel_send_eof(channel);
            ssh_channel_close(channel);
          }
          input_done = true;
          closing_since = Clock::now();
        }
      }
      if (may_read) {
        // All the channel holds, up to a batch.
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
          // Past the flow limit the batch ends, as a pass that found the limit reached reads nothing.
          while (pending.size() < kTerminalSendBatch &&
                 (shared->closed.load() || shared->unacked.load() + pending.size() <= kTerminalFlowLimit)) {
            int n = ssh_channel_read_nonblocking(channel, buf.data(), uint32_t(buf.size()), is_stderr);
            if (n <= 0) break;
            pending.append(buf.data(), size_t(n));
            progressed = true;
          }
        }
      }
      // Reading may have queued a window adjust, which libssh keeps until one of its own polls
      // finds the socket writable: the server would wait for that window until our next look.
      if (progressed && ssh_blocking_flush(s, 0) == SSH_AGAIN) conn->wake_task();
      bool drained = ssh_channel_poll(channel, 0) <= 0 && ssh_channel_poll(channel, 1) <= 0;
      if (drained && (notes->closed || ssh_channel_is_closed(channel))) ended = true;
      if (drained && ssh_channel_is_eof(channel) && !closing_since) {
        // The exit status usually follows the end of data; the close comes after it.
        closing_since = Clock::now();
      }
      if (!ended && closing_since && Clock::now() - *closing_since > kCloseGrace && drained)
        ended = true;
      if (ended) {
        status = notes->exit;
        if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
        free_channel(channel, notes.get());
        freed = true;
      }
    });
    const auto now = Clock::now();
    const bool after_quiet = was_empty && !pending.empty() && batch.start(now);
    // Sent now besides what the batch times say: what fills the flow window, and all of it at the end.
    const bool fills_window =
        !shared->closed.load() && shared->unacked.load() + pending.size() > kTerminalFlowLimit;
    const bool connection_ended = conn->queue_closed();
    if (!pending.empty() &&
        (after_quiet || batch.due(pending.size(), now) || fills_window || ended || connection_ended))
      send();
    if (ended || (connection_ended && !progressed)) break;
    if (progressed) continue;
    if (!may_read) {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return shared->closed.load() || shared->unacked.load() <= kTerminalFlowLimit ||
               (!input_done && !shared->queue.empty());
      });
    } else {
      {
        std::lock_guard lock(shared->mutex);
        if (!input_done && !shared->queue.empty()) continue;
      }
      // Input queued from now on nudges this wait (see wake()), so a key is sent at once; output
      // that gathers is sent when its delay is up.
      auto wait = kIdleWait;
      if (!pending.empty())
        wait = std::clamp(batch.left(now), std::chrono::milliseconds(1), kIdleWait);
      conn->wait_activity_since(mark, wait);
    }
  }
  // Whatever way the loop ended, nothing read stays behind.
  send();
  if (!freed) {
    // The connection ended under the shell; a disconnect has freed the channel already.
    conn->run([&](ssh_session) {
      if (!conn->channels_gone()) free_channel(channel, notes.get());
    });
  }
  shared->closed.store(true);
  {
    std::lock_guard lock(shared->mutex);
    shared->receiver = false;
    shared->queue.clear();
  }
  send_terminal_exit(sinks, status);
}

}  // namespace

SshTerminal::~SshTerminal() {
  close();
}

SshResult<void> SshTerminal::send(std::string bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver) return std::unexpected(SshError::protocol("the shell ended"));
    // Only this side adds, under the lock: the bound holds though the task takes some meanwhile.
    if (!terminal_input_fits(shared_->input_bytes.load(), bytes.size()))
      return std::unexpected(SshError::protocol(terminal_input_full_text()));
    shared_->input_bytes.fetch_add(bytes.size());
    shared_->queue.push_back(ShellWrite{std::move(bytes)});
  }
  wake();
  return {};
}

void SshTerminal::wake() {
  // The task waits either on the flow's signal (held back) or on the connection's passes.
  shared_->wake.notify_all();
  if (auto conn = shared_->connection.lock()) conn->nudge_waiters();
}

void SshTerminal::resize(uint16_t cols, uint16_t rows) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiver) return;
    shared_->queue.push_back(ShellResize{cols, rows});
  }
  wake();
}

void SshTerminal::ack(uint64_t bytes) {
  uint64_t now = shared_->unacked.load();
  while (!shared_->unacked.compare_exchange_weak(now, now - std::min(now, bytes))) {
  }
  if (now - std::min(now, bytes) <= kTerminalFlowLimit) {
    std::lock_guard lock(shared_->mutex);
    shared_->wake.notify_all();
  }
}

void SshTerminal::close() {
  shared_->closed.store(true);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver) shared_->queue.push_back(ShellClose{});
  }
  wake();
}

std::optional<std::string> ssh_shell_start_line(const std::optional<std::string>& cwd,
                                                const std::optional<PersistSpec>& persist) {
  std::optional<std::string> folder = cwd && !cwd->empty() ? cwd : std::nullopt;
  if (persist) return persistent_launch_command(*persist, folder);
  if (folder) return "cd " + shell_quote(*folder) + " 2>/dev/null; exec \"${SHELL:-/bin/sh}\" -l";
  return std::nullopt;
}

SshResult<std::shared_ptr<SshTerminal>> open_ssh_shell(std::shared_ptr<SshConnection> conn,
                                                    uint16_t cols, uint16_t rows,
                                                    const std::optional<std::string>& cwd,
                                                    const std::optional<PersistSpec>& persist,
                                                    TerminalSinks sinks) {
  std::optional<std::string> line = ssh_shell_start_line(cwd, persist);
  auto notes = std::make_unique<ChannelNotes>();
  ChannelStart start = line ? ChannelStart::exec(sh_c_command(*line)) : ChannelStart::shell();
  start.pty = ChannelStart::Pty{"xterm-256color", std::max(cols, kTerminalMinCols), std::max(rows, kTerminalMinRows)};
  // Servers commonly refuse environment variables; the terminal works without them.
  start.env = {{"TERM_PROGRAM", "uvo-code"}, {"COLORTERM", "truecolor"}};
  start.callbacks = &notes->callbacks;
  auto opened = open_session_channel(*conn, start);
  if (!opened) {
    if (opened.error().refused)
      return std::unexpected(SshError::protocol("the server refused the shell: " + opened.error().error.text));
    return std::unexpected(std::move(opened.error().error));
  }
  ssh_channel channel = *opened;

  auto shared = std::make_shared<ShellFlow>();
  shared->connection = conn;
  try {
    std::thread([conn, channel, shared, sinks, n = notes.get()] {
      ssh_shell_task(conn, channel, std::unique_ptr<ChannelNotes>(n), shared, sinks);
    }).detach();
    notes.release();  // the task's now
  } catch (const std::system_error& e) {
    conn->run([&](ssh_session) {
      if (!conn->channels_gone()) free_channel(channel, notes.get());
    });
    return std::unexpected(SshError::protocol(e.what()));
  }
  return std::make_shared<SshTerminal>(shared);
}

}  // namespace uvo
