#pragma once
// One exchange with the helper program on a server: a request frame written to it, reply frames
// read after the marker "UVOAGNT1" until the final one. Either on an exec channel of its own (one
// run of the helper per request), or on a helper kept running in its serving mode, which answers
// the requests of a connection one after another, so its login shell starts once. The bodies are
// the caller's (the codec lives with the large-file engine); this side frames them, finds the
// marker, bounds what it keeps, polls the caller's cancel check and reports every breakdown as
// an AgentError.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/ssh/connection.hpp"
#include "core/ssh/kept_exec.hpp"

namespace uvo {

struct AgentError {
  enum class Kind { Unavailable, Refused, Stopped, Cancelled };
  Kind kind = Kind::Stopped;
  std::string text;     // Unavailable, Stopped
  std::string code;     // Refused
  std::string message;  // Refused

  static AgentError unavailable(std::string t) { return {Kind::Unavailable, std::move(t), {}, {}}; }
  static AgentError refused(std::string c, std::string m) {
    return {Kind::Refused, {}, std::move(c), std::move(m)};
  }
  static AgentError stopped(std::string t) { return {Kind::Stopped, std::move(t), {}, {}}; }
  static AgentError cancelled() { return {Kind::Cancelled, {}, {}, {}}; }

  std::string display() const;
};

// What one reply body meant to the caller.
struct BodyOutcome {
  enum class Kind { More, Finished, Refused, Broken };
  Kind kind = Kind::More;
  std::string first;   // Refused: code; Broken: the text
  std::string second;  // Refused: message
};

using BodyHandler = std::function<BodyOutcome(std::string_view body)>;

inline constexpr uint64_t kAgentMaxFrame = 0x40000000;

// Splits a helper's output into reply bodies: the marker first (searched in the first 65,536
// bytes only), then length-framed bodies. Kept separate from the channel for its tests.
class AgentStreamReader {
 public:
  // A kept helper wrote its marker before an earlier request: the stream starts with frames.
  explicit AgentStreamReader(bool marker_found = false) : marker_(marker_found) {}
  // Appends output; each complete body goes to `on_body` in order. The breakdown text ("no
  // agent answer", "message too large") or the outcome that ended the stream.
  std::optional<BodyOutcome> feed(std::string_view bytes, const BodyHandler& on_body);
  bool marker_found() const { return marker_; }
  // No byte is waiting past the last body taken.
  bool drained() const { return buffer_.size() == at_; }

 private:
  std::string buffer_;
  size_t at_ = 0;
  bool marker_ = false;
};

// The channel's end before a final reply, as Stopped's text: the exit status and the trimmed
// error output.
std::string agent_channel_end_text(std::optional<uint32_t> exit, std::string_view stderr_bytes);

// Runs one request. `cancel` is asked after each output chunk and at least every 200 ms.
std::expected<void, AgentError> agent_request(SshConnection& connection, const std::string& command,
                                              std::string_view request_body,
                                              const BodyHandler& on_body,
                                              const std::function<bool()>& cancel);

// A request to a kept helper. A channel found dead before the helper heard anything is replaced
// once when the request is `repeatable` (a save never is). On a cancel, `cancel_body` is sent and
// the helper's final reply awaited for at most 2 s, each body given to `settle` (which only says
// whether it is the final one), so the helper stays for the next request; one that does not
// answer in time is closed.
struct KeptAgentTurn {
  bool repeatable = true;
  std::string cancel_body;
  BodyHandler settle;
};
std::expected<void, AgentError> agent_request(KeptExec& helpers, std::string_view request_body,
                                              const BodyHandler& on_body,
                                              const std::function<bool()>& cancel,
                                              const KeptAgentTurn& turn);

// The length-prefixed frame of a body.
std::string agent_frame(std::string_view body);

// Bytes written to helper channels by this process (request frames), for tests and benchmarks.
uint64_t agent_bytes_sent();

}  // namespace uvo
