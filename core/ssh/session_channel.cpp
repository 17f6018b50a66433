#include "core/ssh/session_channel.hpp"

#include <optional>

#include "core/ssh/login.hpp"

namespace uvo {
namespace {

constexpr auto kLook = std::chrono::milliseconds(50);

ChannelOpenError ended() { return {SshError::connect("the connection has ended")}; }

// Inside the session's lock.
void free_started(ssh_channel channel, const ChannelStart& start) {
  if (start.callbacks) ssh_remove_channel_callbacks(channel, start.callbacks);
  ssh_channel_free(channel);  // closes it when it opened
}

// The step's request, asked again while its answer is out. The requests before the start are
// numbered from 0 (the pty, when asked for, then the variables); past them comes the start.
int ask(ssh_channel channel, const ChannelStart& start, size_t step) {
  if (start.pty) {
    if (step == 0) return ssh_channel_request_pty_size(channel, start.pty->term.c_str(), start.pty->cols, start.pty->rows);
    --step;
  }
  if (step < start.env.size())
    return ssh_channel_request_env(channel, start.env[step].first.c_str(), start.env[step].second.c_str());
  switch (start.kind) {
    case ChannelStart::Kind::Exec: return ssh_channel_request_exec(channel, start.name.c_str());
    case ChannelStart::Kind::Subsystem: return ssh_channel_request_subsystem(channel, start.name.c_str());
    case ChannelStart::Kind::Shell: return ssh_channel_request_shell(channel);
  }
  return SSH_ERROR;
}

std::string too_late(const ChannelStart& start) {
  switch (start.kind) {
    case ChannelStart::Kind::Exec: return "the server did not start the command in time";
    case ChannelStart::Kind::Subsystem: return "the server did not start its " + start.name + " subsystem in time";
    case ChannelStart::Kind::Shell: return "the server did not start the shell in time";
  }
  return {};
}

}  // namespace

std::expected<ssh_channel, ChannelOpenError> open_session_channel(SshConnection& connection,
                                                                  const ChannelStart& start,
                                                                  const std::function<bool()>& stop) {
  if (connection.queue_closed()) return std::unexpected(ended());
  ssh_channel channel = nullptr;
  auto failed = connection.run([&](ssh_session s) -> std::optional<ChannelOpenError> {
    if (connection.channels_gone()) return ended();
    channel = ssh_channel_new(s);
    if (!channel) return ChannelOpenError{transport_error(s)};
    if (start.callbacks) ssh_set_channel_callbacks(channel, start.callbacks);
    return std::nullopt;
  });
  if (failed) return std::unexpected(std::move(*failed));
  const auto deadline = std::chrono::steady_clock::now() + kChannelOpenLimit;
  const size_t last_step = (start.pty ? 1 : 0) + start.env.size();
  bool opened = false;
  size_t step = 0;
  while (true) {
    // Taken before looking: a pass of the session task that brings the answer while this
    // thread looks is not waited past.
    const uint64_t mark = connection.activity_mark();
    std::optional<ChannelOpenError> broken;
    bool done = false, gone = false;
    connection.run([&](ssh_session s) {
      if (connection.channels_gone()) {
        gone = true;
        return;
      }
      // A call asked while the answer is still out returns SSH_AGAIN and is asked again later:
      // libssh keeps where each step stands in the channel.
      ssh_set_blocking(s, 0);
      int rc = opened ? SSH_OK : ssh_channel_open_session(channel);
      if (rc == SSH_OK) opened = true;
      // One answer usually brings the next step's request out in the same pass.
      while (rc == SSH_OK && !done) {
        rc = ask(channel, start, step);
        // A channel refuses one request at a time, its state then ready for the next.
        const bool refused = rc == SSH_ERROR && ssh_is_connected(s) && ssh_get_error_code(s) == SSH_REQUEST_DENIED;
        if (refused && step < last_step) rc = SSH_OK;
        if (rc == SSH_OK) done = step++ == last_step;
      }
      ssh_set_blocking(s, 1);
      if (rc == SSH_ERROR) {
        // A refusal of the channel itself is the server's failure as much as a broken session.
        const bool refused = opened && ssh_is_connected(s) && ssh_get_error_code(s) == SSH_REQUEST_DENIED;
        broken = ChannelOpenError{transport_error(s), refused};
        free_started(channel, start);
      }
    });
    if (done) return channel;
    if (gone) return std::unexpected(ended());
    if (broken) return std::unexpected(std::move(*broken));
    const bool closed = connection.queue_closed();
    const bool stopped = !closed && stop && stop();
    if (closed || stopped || std::chrono::steady_clock::now() >= deadline) {
      connection.run([&](ssh_session) {
        if (!connection.channels_gone()) free_started(channel, start);
      });
      if (closed) return std::unexpected(ended());
      if (stopped) return std::unexpected(ChannelOpenError{SshError::cancelled()});
      return std::unexpected(ChannelOpenError{SshError::connect(too_late(start))});
    }
    connection.wait_activity_since(mark, kLook);
  }
}

void close_session_channel(SshConnection& connection, ssh_channel channel) {
  connection.run([&](ssh_session) {
    if (connection.channels_gone()) return;
    if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
    ssh_channel_free(channel);
  });
}

}  // namespace uvo
