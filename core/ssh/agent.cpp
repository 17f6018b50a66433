#include "core/ssh/agent.hpp"

#include <libssh/libssh.h>

#include <chrono>
#include <cstring>

#include "core/ssh/login.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr std::string_view kMarker = "UVOAGNT1";
constexpr size_t kMarkerWindow = 65536;
constexpr size_t kStderrKeep = 16384;
constexpr auto kPoll = std::chrono::milliseconds(200);
std::atomic<uint64_t> g_sent{0};

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string AgentError::display() const {
  switch (kind) {
    case Kind::Unavailable:
      return "agent unavailable: " + text;
    case Kind::Refused:
      return code + ": " + message;
    case Kind::Stopped:
      return "agent stopped: " + text;
    case Kind::Cancelled:
      return "cancelled";
  }
  return text;
}

std::optional<BodyOutcome> AgentStreamReader::feed(std::string_view bytes,
                                                   const BodyHandler& on_body) {
  buffer_.append(bytes);
  if (!marker_) {
    if (buffer_.size() < kMarker.size()) return std::nullopt;
    const auto found = buffer_.find(kMarker);
    if (found == std::string::npos) {
      if (buffer_.size() > kMarkerWindow)
        return BodyOutcome{BodyOutcome::Kind::Broken, "no agent answer", {}};
      return std::nullopt;
    }
    marker_ = true;
    at_ = found + kMarker.size();
  }
  while (buffer_.size() - at_ >= 4) {
    uint64_t n = 0;
    for (int i = 0; i < 4; ++i) n |= uint64_t(uint8_t(buffer_[at_ + size_t(i)])) << (8 * i);
    if (n > kAgentMaxFrame) return BodyOutcome{BodyOutcome::Kind::Broken, "message too large", {}};
    if (buffer_.size() - at_ - 4 < n) break;
    BodyOutcome outcome = on_body(std::string_view(buffer_).substr(at_ + 4, size_t(n)));
    at_ += 4 + size_t(n);
    if (outcome.kind != BodyOutcome::Kind::More) return outcome;
  }
  // Only unconsumed bytes stay.
  if (at_ > 0) {
    buffer_.erase(0, at_);
    at_ = 0;
  }
  return std::nullopt;
}

std::string agent_channel_end_text(std::optional<uint32_t> exit, std::string_view stderr_bytes) {
  const std::string text = trimmed(utf8_lossy(stderr_bytes));
  if (exit) {
    std::string out = "exit " + std::to_string(*exit);
    if (!text.empty()) out += ": " + text;
    return out;
  }
  return text.empty() ? "the channel closed" : text;
}

std::expected<void, AgentError> agent_request(SshConnection& connection, const std::string& command,
                                              std::string_view request_body,
                                              const BodyHandler& on_body,
                                              const std::function<bool()>& cancel) {
  if (connection.queue_closed()) return std::unexpected(AgentError::stopped("the connection has ended"));
  ssh_channel channel = nullptr;
  std::string frame;
  const uint32_t n = uint32_t(request_body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(char(uint8_t(n >> (8 * i))));
  frame.append(request_body);

  auto opened = connection.run([&](ssh_session s) -> std::optional<std::string> {
    channel = ssh_channel_new(s);
    if (!channel) return std::string(ssh_get_error(s));
    if (ssh_channel_open_session(channel) != SSH_OK) {
      std::string text = ssh_get_error(s);
      ssh_channel_free(channel);
      channel = nullptr;
      return text;
    }
    if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
      std::string text = ssh_get_error(s);
      ssh_channel_free(channel);
      channel = nullptr;
      return text;
    }
    return std::nullopt;
  });
  if (opened) return std::unexpected(AgentError::stopped(*opened));

  auto release = [&] {
    connection.run([&](ssh_session) {
      if (connection.channels_gone()) return;
      if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
      ssh_channel_free(channel);
    });
  };

  // The frame goes out in pieces the channel's window takes; reading goes on meanwhile so a
  // helper that answers early cannot stall on a full output window.
  size_t written = 0;
  AgentStreamReader reader;
  std::string stderr_kept;
  std::optional<BodyOutcome> ended;
  std::optional<std::string> broken;
  auto last_check = std::chrono::steady_clock::now();
  char buf[65536];
  while (!ended && !broken) {
    bool progressed = false, finished = false;
    std::string chunk;
    // Taken before looking: a pass of the session task between the look and the wait is not
    // waited past.
    const uint64_t mark = connection.activity_mark();
    connection.run([&](ssh_session s) {
      if (connection.channels_gone()) {
        finished = true;
        return;
      }
      if (written < frame.size()) {
        const uint32_t window = ssh_channel_window_size(channel);
        const size_t take = std::min<size_t>({frame.size() - written, window, 32768});
        if (take > 0) {
          const int w = ssh_channel_write(channel, frame.data() + written, uint32_t(take));
          if (w == SSH_ERROR) {
            broken = ssh_get_error(s);
            return;
          }
          written += size_t(w);
          g_sent += uint64_t(w);
          progressed = true;
        }
      }
      while (true) {
        const int got = ssh_channel_read_nonblocking(channel, buf, sizeof buf, 1);
        if (got <= 0) break;
        if (stderr_kept.size() < kStderrKeep) stderr_kept.append(buf, size_t(got));
        progressed = true;
      }
      while (chunk.size() < (1u << 20)) {
        const int got = ssh_channel_read_nonblocking(channel, buf, sizeof buf, 0);
        if (got <= 0) break;
        chunk.append(buf, size_t(got));
      }
      if (!chunk.empty()) progressed = true;
      if (chunk.empty() && (ssh_channel_is_closed(channel) || ssh_channel_is_eof(channel))) {
        const bool more = ssh_channel_poll(channel, 0) > 0 || ssh_channel_poll(channel, 1) > 0;
        if (!more) finished = true;
      }
    });
    if (broken) break;
    if (!chunk.empty()) {
      ended = reader.feed(chunk, on_body);
      if (ended) break;
    }
    if (finished) {
      std::optional<uint32_t> exit;
      connection.run([&](ssh_session) {
        if (connection.channels_gone()) return;
        const int status = ssh_channel_get_exit_status(channel);
        if (status >= 0) exit = uint32_t(status);
      });
      broken = agent_channel_end_text(exit, stderr_kept);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!chunk.empty() || now - last_check >= kPoll) {
      last_check = now;
      if (cancel && cancel()) {
        release();
        return std::unexpected(AgentError::cancelled());
      }
    }
    if (connection.queue_closed()) {
      broken = connection.end_reason().empty() ? "the connection has ended" : connection.end_reason();
      break;
    }
    if (!progressed) connection.wait_activity_since(mark, std::chrono::milliseconds(50));
  }
  release();
  if (broken) return std::unexpected(AgentError::stopped(*broken));
  switch (ended->kind) {
    case BodyOutcome::Kind::Finished:
      return {};
    case BodyOutcome::Kind::Refused:
      return std::unexpected(AgentError::refused(ended->first, ended->second));
    default:
      return std::unexpected(AgentError::stopped(ended->first));
  }
}

uint64_t agent_bytes_sent() { return g_sent.load(); }

}  // namespace uvo
