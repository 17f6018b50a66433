#pragma once
// Running one command line on a live connection, on a channel of its own: everything it wrote
// on each stream and its exit status, once the server closed the channel; or, for long output
// read as it comes, each piece handed to the caller, who may stop the command early. The channel
// opens as open_session_channel opens one, so a server slow to start it holds nothing else of
// the connection; a server that refuses the command is a failure.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

struct ExecOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<uint32_t> exit;  // none when the server reported none (a signal ended it)
};

struct ExecLimits {
  const std::atomic<bool>* cancel = nullptr;  // raised: the channel is closed, Cancelled
  uint64_t max_output = 0;                    // both streams together; 0: no limit
  // Each stream keeps at most this many bytes; the rest is read and dropped, so a chatty
  // command runs to its end without filling memory. 0: keep everything.
  uint64_t keep_per_stream = 0;
  // Passed: the channel is closed, Cancelled (as a raised `cancel`).
  std::optional<std::chrono::steady_clock::time_point> until;
};

SshResult<ExecOutput> ssh_exec(SshConnection& handle, const std::string& command,
                               ExecLimits limits = {});

// Standard input handed to a running command bit by bit, for a script that answers in turns:
// what is pushed goes out in order, and end-of-file follows close() once all of it is out.
class ExecInput {
 public:
  explicit ExecInput(SshConnection& handle) : handle_(handle) {}
  void push(std::string_view bytes);
  void close();
  // Moves what was pushed onto the end of `into`; whether close() was called.
  bool take(std::string& into);

 private:
  SshConnection& handle_;
  std::mutex mutex_;
  std::string pending_;
  bool closed_ = false;
};

// A command whose output is read as it arrives. `on_data` gets every piece in order (standard
// error flagged); answering false closes the channel and ends the run as stopped. `input`, when
// given, is written to the command's standard input, which is then closed.
struct ExecFeed {
  std::function<bool(std::string_view bytes, bool is_stderr)> on_data;
  std::optional<std::string> input;
  bool close_input = false;  // send end-of-file even without input
  std::shared_ptr<ExecInput> more_input;  // input that comes while the command runs
  const std::atomic<bool>* cancel = nullptr;  // raised: the channel is closed, stopped
  // Called after a pass that read nothing, before the wait for more; the wait lasts at most
  // what it answers. For a reader that owes its caller something on time while output pauses.
  std::function<std::chrono::milliseconds()> on_idle;
  std::optional<std::chrono::steady_clock::time_point> until;  // passed: as a raised `cancel`
};
struct ExecEnd {
  std::optional<uint32_t> exit;
  bool stopped = false;
};
SshResult<ExecEnd> ssh_exec_feed(SshConnection& handle, const std::string& command, ExecFeed feed);

}  // namespace uvo
