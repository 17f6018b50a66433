#pragma once
// Exec channels kept open between the requests of one connection: a command started once (the
// helper program in its serving mode, a plain sh that reads scripts) answers request after
// request, so a login shell that takes seconds to start is paid once, not once per request.
// Between requests nobody reads a kept channel (the session task takes its packets in); a request
// leases a channel, talks over it on the caller's thread and gives it back, so no thread is held
// while a channel waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ssh/connection.hpp"
#include "core/ssh/exec.hpp"
#include "core/ssh/session_channel.hpp"

namespace uvo {

// A channel running `command`, opened as open_session_channel opens one (the SSH layer's text
// on failure).
std::expected<ssh_channel, std::string> open_exec_channel(SshConnection& connection,
                                                          const std::string& command,
                                                          const std::function<bool()>& stop = {});

// How one turn of talk over a channel ended.
struct Heard {
  enum class Kind { Answered, Ended, Cancelled, Broken };
  Kind kind = Kind::Broken;
  std::string text;              // Broken: the reason
  std::optional<uint32_t> exit;  // Ended: the status, when the server sent one
  std::string stderr_kept;       // at most 16 KiB (a piece that starts below it is kept whole)
  uint64_t sent = 0;             // bytes of `input` that went out
  uint64_t heard = 0;            // standard-output bytes received in this turn
};

// Writes `input` (in pieces the channel's window takes, reading meanwhile) and hands every piece
// of standard output to `on_output` until it answers true (the answer is whole), the channel
// ends, `cancel` answers true (asked after each piece and at least every 200 ms) or the
// connection ends. With `on_error`, standard error goes to it instead of `stderr_kept`, and its
// true ends the turn as well. The channel stays open in every case.
Heard talk_on_channel(SshConnection& connection, ssh_channel channel, std::string_view input,
                      const std::function<bool(std::string_view)>& on_output,
                      const std::function<bool()>& cancel,
                      const std::function<bool(std::string_view)>& on_error = {});

class KeptExec {
 public:
  // `opening` is written first on every new channel; at most `keep` idle channels stay open.
  KeptExec(std::shared_ptr<SshConnection> connection, std::string command, std::string opening,
           size_t keep);
  ~KeptExec();
  KeptExec(const KeptExec&) = delete;
  KeptExec& operator=(const KeptExec&) = delete;

  struct Lease {
    ssh_channel channel = nullptr;
    bool fresh = false;   // nobody talked on it yet: what its command printed on starting is unread
    bool primed = false;  // its `opening` went out
    bool ahead = false;   // opened before any request asked for it
  };
  // An idle channel whose command still runs and left nothing unread (a channel opened ahead may
  // hold what its start printed), else a new one. Waits for an open ahead under way. A raised
  // `stop` (asked at least every 100 ms) ends the wait and the open with kTakeStopped.
  std::expected<Lease, std::string> take(const std::function<bool()>& stop = {});
  static constexpr std::string_view kTakeStopped = "the request was stopped";
  // Opens a channel before any request needs it, on the thread this object owns, so the
  // command's start (a slow login shell) is paid while nobody waits; nothing when one is idle
  // already, when that thread still runs or after stop_ahead. A failure is left to take().
  void start_ahead();
  // Starts no more and waits for the thread's open to end: at once when the connection has
  // closed. The destructor does it too, so no open outlives this object.
  void stop_ahead();
  // Keeps the channel for a later request (or closes it when enough are idle).
  void give_back(Lease lease);
  void close(Lease lease);
  // Writes the opening on a fresh lease, then talks as talk_on_channel does.
  Heard talk(Lease& lease, std::string_view input,
             const std::function<bool(std::string_view)>& on_output,
             const std::function<bool()>& cancel,
             const std::function<bool(std::string_view)>& on_error = {});

  SshConnection& connection() const { return *connection_; }
  const std::string& command() const { return command_; }
  // Channels opened so far (tests see how many commands started).
  uint64_t started() const;

 private:
  // Marks an open ahead as under way, unless one is or a channel is idle already.
  bool claim_ahead();
  // The open ahead that claim_ahead marked.
  void open_claimed();
  // Ends the claimed open ahead, keeping the channel it opened if any; a take() waiting goes on.
  void end_claim(std::optional<ssh_channel> opened);

  std::shared_ptr<SshConnection> connection_;
  std::string command_;
  std::string opening_;
  size_t keep_;
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  std::vector<Lease> idle_;  // under mutex_
  bool opening_ahead_ = false;  // under mutex_
  uint64_t started_ = 0;     // under mutex_
  std::mutex ahead_mutex_;   // held to start, look at or join ahead_thread_
  std::thread ahead_thread_;  // under ahead_mutex_
  std::atomic<bool> ahead_done_{true};
  bool ahead_stopped_ = false;  // under ahead_mutex_
};

// The command of a kept shell: a plain sh reading scripts from its input.
inline constexpr std::string_view kKeptShellCommand = "sh";

// Runs a script on a kept shell, as ssh_exec runs it on a channel of its own: the script goes to
// `sh -c` with its input from /dev/null (so it reads none of the next script's lines and a fault
// in it stays in that shell), then the shell prints a mark made for this run and the status, which
// ends the output. Standard error is framed by the same mark before and after the script, so what
// a background child of an earlier script writes late is no part of this run's. A cancel, a
// passed `until` or an output over the limit closes the channel (its shell with it); each stream
// keeps at most `keep_per_stream` bytes, as ssh_exec keeps them.
SshResult<ExecOutput> kept_shell_run(KeptExec& shell, const std::string& script, ExecLimits limits = {});

}  // namespace uvo
