#include "core/ssh/session_channel.hpp"

#include <optional>

#include "core/ssh/login.hpp"

namespace uvo {
namespace {

constexpr auto kLook = std::chrono::milliseconds(50);

ChannelOpenError ended() { return {SshError::connect("the connection has ended")}; }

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
    return std::nullopt;
  });
  if (failed) return std::unexpected(std::move(*failed));
  const auto deadline = std::chrono::steady_clock::now() + kChannelOpenLimit;
  bool opened = false;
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
      if (rc == SSH_OK) {
        opened = true;
        rc = start.kind == ChannelStart::Kind::Exec ? ssh_channel_request_exec(channel, start.name.c_str())
                                                    : ssh_channel_request_subsystem(channel, start.name.c_str());
        done = rc == SSH_OK;
      }
      ssh_set_blocking(s, 1);
      if (rc == SSH_ERROR) {
        // A refusal of the channel itself is the server's failure as much as a broken session.
        const bool refused = opened && ssh_is_connected(s) && ssh_get_error_code(s) == SSH_REQUEST_DENIED;
        broken = ChannelOpenError{transport_error(s), refused};
        ssh_channel_free(channel);  // closes it when it opened
      }
    });
    if (done) return channel;
    if (gone) return std::unexpected(ended());
    if (broken) return std::unexpected(std::move(*broken));
    const bool closed = connection.queue_closed();
    const bool stopped = !closed && stop && stop();
    if (closed || stopped || std::chrono::steady_clock::now() >= deadline) {
      close_session_channel(connection, channel);
      if (closed) return std::unexpected(ended());
      if (stopped) return std::unexpected(ChannelOpenError{SshError::cancelled()});
      return std::unexpected(ChannelOpenError{SshError::connect(
          start.kind == ChannelStart::Kind::Exec ? "the server did not start the command in time"
                                                 : "the server did not start its " + start.name + " subsystem in time")});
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
