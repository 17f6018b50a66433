/*
 * Carries one request to a helper program over an SSH channel and turns its framed output back
 * into reply bodies. Both agent_request forms build a length-prefixed frame, hand it to a talk
 * loop and feed each output chunk to an AgentStreamReader, which calls the caller's handler until
 * a body ends the exchange. One form opens and closes a channel for the request; the other leases
 * a kept helper and gives it back only when the stream stands exactly between two replies.
 * Failures of the talk and of the replies both end as an AgentError.
 */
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
// Shared by the requests of the whole process, so it is atomic.
std::atomic<uint64_t> g_sent{0};

std::string trimmed(std::string text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  // Text of nothing but white space ends here; substr would throw on a start of npos.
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
    // The search covers the whole buffer again, so a marker split between chunks, "UVOA" then
    // "GNT1", is still found. Login output before it is dropped with it.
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
    // The length is little-endian: the bytes 05 01 00 00 give 5 + 256 = 261.
    for (int i = 0; i < 4; ++i) n |= uint64_t(uint8_t(buffer_[at_ + size_t(i)])) << (8 * i);
    // Checked before waiting for the body, so a wrong length cannot make the buffer grow without
    // bound.
    if (n > kAgentMaxFrame) return BodyOutcome{BodyOutcome::Kind::Broken, "message too large", {}};
    // The length bytes stay unconsumed too; the next feed reads them again along with the rest of
    // the body.
    if (buffer_.size() - at_ - 4 < n) break;
    // The body is a view into buffer_, good only during the call: a handler that needs it later
    // must copy it.
    BodyOutcome outcome = on_body(std::string_view(buffer_).substr(at_ + 4, size_t(n)));
    at_ += 4 + size_t(n);
    // Returning here skips the erase, but at_ already stands past this body, so drained() is right
    // and a later feed goes on from the next frame.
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
  // Exit 127 with "not found" on the error stream gives "exit 127: not found"; with no error
  // output, just "exit 127".
  if (exit) {
    std::string out = "exit " + std::to_string(*exit);
    if (!text.empty()) out += ": " + text;
    return out;
  }
  return text.empty() ? "the channel closed" : text;
}

std::string agent_frame(std::string_view body) {
  std::string frame;
  const uint32_t n = uint32_t(body.size());
  // Lowest byte first, as feed reads it: a body of 300 bytes starts with 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame.push_back(char(uint8_t(n >> (8 * i))));
  frame.append(body);
  return frame;
}

namespace {

// What a turn of talk meant as the run's end; none when the stream reached its final reply.
std::optional<AgentError> heard_failure(const Heard& heard, const std::optional<BodyOutcome>& ended) {
  switch (heard.kind) {
    case Heard::Kind::Answered:
      // Answered means the chunk callback returned true, which it does only once `ended` holds an
      // outcome.
      if (ended->kind == BodyOutcome::Kind::Refused) return AgentError::refused(ended->first, ended->second);
      if (ended->kind == BodyOutcome::Kind::Broken) return AgentError::stopped(ended->first);
      return std::nullopt;
    case Heard::Kind::Ended:
      return AgentError::stopped(agent_channel_end_text(heard.exit, heard.stderr_kept));
    case Heard::Kind::Cancelled:
      return AgentError::cancelled();
    case Heard::Kind::Broken:
      return AgentError::stopped(heard.text);
  }
  return AgentError::stopped(heard.text);
}

}  // namespace

std::expected<void, AgentError> agent_request(SshConnection& connection, const std::string& command,
                                              std::string_view request_body,
                                              const BodyHandler& on_body,
                                              const std::function<bool()>& cancel) {
  auto channel = open_exec_channel(connection, command);
  if (!channel) return std::unexpected(AgentError::stopped(channel.error()));
  AgentStreamReader reader;
  std::optional<BodyOutcome> ended;
  const Heard heard = talk_on_channel(
      connection, *channel, agent_frame(request_body),
      [&](std::string_view chunk) { return (ended = reader.feed(chunk, on_body)).has_value(); }, cancel);
  g_sent += heard.sent;
  // Closed before the result is judged, so a failed or cancelled talk gives up its channel as
  // well.
  close_session_channel(connection, *channel);
  if (auto failure = heard_failure(heard, ended)) return std::unexpected(*failure);
  return {};
}

std::expected<void, AgentError> agent_request(KeptExec& helpers, std::string_view request_body,
                                              const BodyHandler& on_body,
                                              const std::function<bool()>& cancel,
                                              const KeptAgentTurn& turn) {
  const std::string frame = agent_frame(request_body);
  // Reader and outcome are made anew in each round, so nothing left from a dead channel reaches
  // the second attempt.
  for (int attempt = 0;; ++attempt) {
    auto lease = helpers.take();
    if (!lease) return std::unexpected(AgentError::stopped(lease.error()));
    // Only a fresh helper still has its marker to write; looking for one on a reused channel would
    // hold back the reply's frames.
    AgentStreamReader reader(!lease->fresh);
    std::optional<BodyOutcome> ended;
    const Heard heard = helpers.talk(
        *lease, frame,
        [&](std::string_view chunk) { return (ended = reader.feed(chunk, on_body)).has_value(); },
        cancel);
    g_sent += heard.sent;
    if (heard.kind == Heard::Kind::Cancelled) {
      // The helper stops the request and answers; the channel is kept only once it did.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      std::optional<BodyOutcome> settled;
      // The cancel goes out only after the whole request frame: behind a partial one, its bytes
      // would be taken for the rest of the request's body.
      const Heard after = heard.sent == frame.size() && !turn.cancel_body.empty()
                              ? helpers.talk(
                                    *lease, agent_frame(turn.cancel_body),
                                    [&](std::string_view chunk) {
                                      // The same reader goes on, so a reply frame cut by the
                                      // cancel is completed first and the frames after it stay
                                      // aligned.
                                      return (settled = reader.feed(chunk, turn.settle)).has_value();
                                    },
                                    [&] { return std::chrono::steady_clock::now() > deadline; })
                              : Heard{};
      // Bytes left past the final reply would be read as the start of the next request's answer,
      // so such a channel is closed.
      if (after.kind == Heard::Kind::Answered && settled->kind != BodyOutcome::Kind::Broken &&
          reader.drained())
        helpers.give_back(*lease);
      else
        helpers.close(*lease);
      return std::unexpected(AgentError::cancelled());
    }
    // A Refused reply counts as whole: the helper answered in full and can serve the next request,
    // though this one returns an error.
    const bool whole = heard.kind == Heard::Kind::Answered && ended->kind != BodyOutcome::Kind::Broken &&
                       heard.sent == frame.size() && reader.drained();
    if (whole)
      helpers.give_back(*lease);
    else
      helpers.close(*lease);
    // A kept helper that ended while it waited (killed, or the server's limits) has heard
    // nothing of this request: a new one serves it.
    const bool unheard = !lease->fresh && heard.heard == 0 &&
                         (heard.kind == Heard::Kind::Ended || heard.kind == Heard::Kind::Broken);
    // The dead channel was closed above, so take() is asked for another. A second failure is
    // returned as it is, even if that channel was a kept one too.
    if (unheard && turn.repeatable && attempt == 0 && !helpers.connection().queue_closed()) continue;
    if (auto failure = heard_failure(heard, ended)) return std::unexpected(*failure);
    return {};
  }
}

uint64_t agent_bytes_sent() { return g_sent.load(); }

}  // namespace uvo
