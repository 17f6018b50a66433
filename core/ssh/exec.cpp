/*
 * Runs a command on its own channel by repeating short passes over the connection: write what
 * input fits, read what has arrived, then wait for activity. ssh_exec_feed holds that loop and
 * hands output to a callback; ssh_exec is built on it and collects the output under its limits.
 * libssh calls on the open channel are made inside handle.run, and none of them waits for the
 * server there. ExecInput is filled by its callers and emptied by the loop, with a mutex between
 * them.
 */
#include "core/ssh/exec.hpp"

#include <algorithm>

#include "core/ssh/session_channel.hpp"

namespace uvo {
namespace {

// The longest wait between two passes, and so about how late a raised cancel or a passed deadline
// is noticed while the command is silent.
constexpr auto kWait = std::chrono::milliseconds(100);
constexpr size_t kInputPiece = 32768;

}  // namespace

void ExecInput::push(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending_.append(bytes);
  }
  // Wakes the loop so the input goes out now rather than after its wait; the mutex is already
  // released, so take() need not wait for it.
  handle_.nudge_waiters();
}

void ExecInput::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  handle_.nudge_waiters();
}

bool ExecInput::take(std::string& into) {
  std::lock_guard lock(mutex_);
  if (into.empty()) into.swap(pending_);
  else into.append(pending_);
  pending_.clear();
  // The bytes and the flag are read under one lock, and push() adds nothing after close(), so true
  // means no further input can follow.
  return closed_;
}

SshResult<ExecEnd> ssh_exec_feed(SshConnection& handle, const std::string& command, ExecFeed feed) {
  auto stopped = [&] {
    return (feed.cancel && feed.cancel->load()) || (feed.until && std::chrono::steady_clock::now() >= *feed.until);
  };
  auto opened = open_session_channel(handle, ChannelStart::exec(command), stopped);
  if (!opened) {
    // A stop while the channel is still opening is reported as a stopped run, the same as one that
    // comes later, not as an error.
    if (opened.error().error.kind == SshError::Kind::Cancelled) return ExecEnd{std::nullopt, true};
    return std::unexpected(opened.error().error);
  }
  ssh_channel channel = *opened;

  ExecEnd end;
  auto release = [&] { close_session_channel(handle, channel); };
  std::string queued = feed.input ? std::move(*feed.input) : std::string();
  size_t queued_at = 0;
  bool queue_closed = !feed.more_input;
  // When this stays false no end-of-file is ever sent, and the command's standard input is left
  // open.
  bool input_open = feed.input.has_value() || feed.close_input || feed.more_input;
  char buf[65536];
  while (true) {
    if (stopped()) {
      release();
      end.stopped = true;
      return end;
    }
    bool finished = false, progressed = false, stop = false;
    // Taken before looking, so a pass of the session task between the look and the wait is
    // not waited past.
    const uint64_t mark = handle.activity_mark();
    if (!queue_closed) {
      // Starts again from an empty string once all is written, so a long-running command's input
      // does not pile up.
      if (queued_at == queued.size()) queued.clear(), queued_at = 0;
      queue_closed = feed.more_input->take(queued);
    }
    handle.run([&](ssh_session) {
      if (handle.channels_gone()) {
        finished = true;
        return;
      }
      // Standard input goes in pieces the server's window takes, so no write blocks here.
      while (input_open && queued_at < queued.size() && ssh_channel_is_open(channel)) {
        uint32_t window = ssh_channel_window_size(channel);
        if (window == 0) break;
        size_t n = std::min<size_t>({queued.size() - queued_at, window, kInputPiece});
        int w = ssh_channel_write(channel, queued.data() + queued_at, uint32_t(n));
        if (w <= 0) {
          // The command takes no more input: whatever comes later is dropped too.
          queued.clear();
          queued_at = 0;
          queue_closed = true;
          break;
        }
        queued_at += size_t(w);
        progressed = true;
      }
      // End-of-file waits until the queue is written out and no more can come; sending it earlier
      // would cut the input short.
      if (input_open && queued_at == queued.size() && queue_closed) {
        if (ssh_channel_is_open(channel)) ssh_channel_send_eof(channel);
        input_open = false;
      }
      for (int is_stderr = 0; is_stderr < 2 && !stop; ++is_stderr) {
        while (true) {
          int n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, is_stderr);
          if (n <= 0) break;
          progressed = true;
          if (!feed.on_data(std::string_view(buf, size_t(n)), is_stderr != 0)) {
            stop = true;
            return;
          }
        }
      }
      // End-of-file alone does not finish the run, because the exit status may still follow it.
      // The channel must be closed and both streams read empty.
      if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel)) {
        bool more = ssh_channel_poll(channel, 0) > 0 || ssh_channel_poll(channel, 1) > 0;
        if (!more && ssh_channel_is_closed(channel)) finished = true;
      }
    });
    if (stop) {
      release();
      end.stopped = true;
      return end;
    }
    if (finished) break;
    if (handle.queue_closed()) {
      // The connection ended under the command: what it carried is all there is.
      bool closed = handle.run([&](ssh_session) {
        return handle.channels_gone() || ssh_channel_is_closed(channel) != 0;
      });
      // A channel that did close gets another pass, so output still buffered is delivered before
      // the loop ends.
      if (!closed) break;
    }
    if (!progressed) {
      auto wait = kWait;
      // An answer of 0 ms still waits 1 ms, so the loop does not spin, and an answer of 5 s is cut
      // to 100 ms.
      if (feed.on_idle) wait = std::clamp(feed.on_idle(), std::chrono::milliseconds(1), kWait);
      handle.wait_activity_since(mark, wait);
    }
  }
  handle.run([&](ssh_session) {
    if (handle.channels_gone()) return;
    int status = ssh_channel_get_exit_status(channel);
    // A negative status means the server reported none; exit then stays empty.
    if (status >= 0) end.exit = uint32_t(status);
    ssh_channel_free(channel);
  });
  return end;
}

SshResult<ExecOutput> ssh_exec(SshConnection& handle, const std::string& command, ExecLimits limits) {
  ExecOutput out;
  bool over = false;
  ExecFeed feed;
  feed.cancel = limits.cancel;
  feed.until = limits.until;
  feed.on_data = [&](std::string_view bytes, bool is_stderr) {
    std::string& kept = is_stderr ? out.stderr_bytes : out.stdout_bytes;
    size_t take = bytes.size();
    // With a limit of 10 and 8 bytes kept, a piece of 5 adds 2 and the other 3 are dropped; the
    // command goes on.
    if (limits.keep_per_stream)
      take = kept.size() >= limits.keep_per_stream
                 ? 0
                 : std::min<uint64_t>(take, limits.keep_per_stream - kept.size());
    kept.append(bytes.data(), take);
    if (limits.max_output && out.stdout_bytes.size() + out.stderr_bytes.size() > limits.max_output) {
      // Answering false ends the run as stopped, just as a cancel does. This flag tells the two
      // apart, so it is tested before `stopped` below.
      over = true;
      return false;
    }
    return true;
  };
  auto ended = ssh_exec_feed(handle, command, std::move(feed));
  if (!ended) return std::unexpected(ended.error());
  if (over)
    return std::unexpected(SshError::protocol("the command's output is larger than " +
                                              std::to_string(limits.max_output) + " bytes"));
  if (ended->stopped) return std::unexpected(SshError::cancelled());
  out.exit = ended->exit;
  return out;
}

}  // namespace uvo
