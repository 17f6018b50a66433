#include "core/ssh/exec.hpp"

#include <algorithm>

#include "core/ssh/login.hpp"

namespace uvo {
namespace {

constexpr auto kWait = std::chrono::milliseconds(100);

}  // namespace

SshResult<ExecOutput> ssh_exec(SshConnection& handle, const std::string& command, ExecLimits limits) {
  if (handle.queue_closed()) return std::unexpected(SshError::connect("the connection has ended"));
  ssh_channel channel = nullptr;
  auto opened = handle.run([&](ssh_session s) -> SshResult<void> {
    channel = ssh_channel_new(s);
    if (!channel) return std::unexpected(transport_error(s));
    if (ssh_channel_open_session(channel) != SSH_OK) {
      SshError e = transport_error(s);
      ssh_channel_free(channel);
      channel = nullptr;
      return std::unexpected(e);
    }
    if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
      // A refused request is not a failure: the result is what the channel carried.
      if (!ssh_is_connected(s)) {
        SshError e = transport_error(s);
        ssh_channel_free(channel);
        channel = nullptr;
        return std::unexpected(e);
      }
    }
    return {};
  });
  if (!opened) return std::unexpected(opened.error());

  ExecOutput out;
  auto release = [&] {
    handle.run([&](ssh_session) {
      if (handle.channels_gone()) return;
      if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
      ssh_channel_free(channel);
    });
  };
  char buf[65536];
  while (true) {
    if (limits.cancel && limits.cancel->load()) {
      release();
      return std::unexpected(SshError::cancelled());
    }
    bool finished = false, progressed = false, over = false;
    handle.run([&](ssh_session) {
      if (handle.channels_gone()) {
        finished = true;
        return;
      }
      for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        while (true) {
          int n = ssh_channel_read_nonblocking(channel, buf, sizeof buf, is_stderr);
          if (n <= 0) break;
          std::string& kept = is_stderr ? out.stderr_bytes : out.stdout_bytes;
          size_t take = size_t(n);
          if (limits.keep_per_stream)
            take = kept.size() >= limits.keep_per_stream
                       ? 0
                       : std::min<uint64_t>(take, limits.keep_per_stream - kept.size());
          kept.append(buf, take);
          progressed = true;
          if (limits.max_output &&
              out.stdout_bytes.size() + out.stderr_bytes.size() > limits.max_output) {
            over = true;
            return;
          }
        }
      }
      if (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel)) {
        bool more = ssh_channel_poll(channel, 0) > 0 || ssh_channel_poll(channel, 1) > 0;
        if (!more && ssh_channel_is_closed(channel)) finished = true;
      }
    });
    if (over) {
      release();
      return std::unexpected(SshError::protocol("the command's output is larger than " +
                                                std::to_string(limits.max_output) + " bytes"));
    }
    if (finished) break;
    if (handle.queue_closed()) {
      // The connection ended under the command: what it carried is all there is.
      bool closed = handle.run([&](ssh_session) {
        return handle.channels_gone() || ssh_channel_is_closed(channel) != 0;
      });
      if (!closed) break;
    }
    if (!progressed) handle.wait_activity(kWait);
  }
  handle.run([&](ssh_session) {
    if (handle.channels_gone()) return;
    int status = ssh_channel_get_exit_status(channel);
    if (status >= 0) out.exit = uint32_t(status);
    ssh_channel_free(channel);
  });
  return out;
}

}  // namespace uvo
