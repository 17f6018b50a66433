#pragma once
// A local terminal: a child on a pseudo-terminal and the three threads that carry its bytes.
// "terminal-read" reads the master and hands what it read to the output sink in batches, pausing
// while more than 1 MiB of sent output is unacknowledged, and ends the stream with the exit
// record; "terminal-wait" waits for the child and closes the master; "terminal-write" writes
// input the master had no room for when it was given, in order (input that fits is written at
// once by the caller).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/io_error.hpp"

namespace uvo {

inline constexpr uint64_t kTerminalFlowLimit = 1048576;
inline constexpr size_t kTerminalReadPiece = 65536;
// Output that keeps coming is sent once this much has gathered (or the batch delay has passed).
inline constexpr size_t kTerminalSendBatch = 262144;
// How long output that keeps coming gathers before it is sent; the first output after a quiet
// spell (an echoed key) goes at once.
inline constexpr std::chrono::milliseconds kTerminalBatchDelay{8};

// When a terminal reader sends what it gathered: the first output after a quiet spell at once,
// then what has gathered once it makes a batch or has waited the batch delay.
class TerminalBatchTimes {
 public:
  using Clock = std::chrono::steady_clock;
  // Output starts to gather at `now`: whether it follows a quiet spell, and so goes at once.
  bool start(Clock::time_point now) {
    gathering_since_ = now;
    return now - last_sent_ >= kTerminalBatchDelay;
  }
  // Whether `gathered` bytes, gathering since start(), go out at `now`.
  bool due(size_t gathered, Clock::time_point now) const {
    return gathered >= kTerminalSendBatch || now - gathering_since_ >= kTerminalBatchDelay;
  }
  // How long what gathers may still wait, rounded up.
  std::chrono::milliseconds left(Clock::time_point now) const {
    return std::chrono::ceil<std::chrono::milliseconds>(gathering_since_ + kTerminalBatchDelay - now);
  }
  void sent(Clock::time_point now) { last_sent_ = now; }

 private:
  Clock::time_point gathering_since_{};
  Clock::time_point last_sent_{};
};
// Input given to a terminal and not yet taken by it, at most. Past it a write is refused whole,
// never cut: a terminal that does not read holds no more than this (and one write, which an
// empty queue always takes).
inline constexpr size_t kTerminalInputLimit = size_t{8} << 20;
bool terminal_input_fits(size_t queued, size_t bytes);
// The refusal of a write that does not fit.
std::string terminal_input_full_text();
inline constexpr uint16_t kTerminalMinCols = 10;
inline constexpr uint16_t kTerminalMinRows = 2;

// Where a terminal's output goes: raw byte chunks, and JSON texts (the exit record). Either may
// be called from the terminal's own threads; a sink that fails drops the message.
struct TerminalSinks {
  std::function<void(std::string)> output;
  std::function<void(std::string)> events;
};

// {"type":"exit","rudi":code or null}
std::string terminal_exit_record(std::optional<int32_t> code);
void send_terminal_exit(const TerminalSinks& sinks, std::optional<int32_t> code);

// What a local child runs: program, arguments, variables set over the editor's environment (a
// later pair replaces an earlier one of the same name), start folder, initial size.
struct LocalLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

struct TerminalOutput {
  struct Exit {
    std::optional<int32_t> rudi;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex output_mutex;
  std::condition_variable data;  // told when `exit` is set
  std::optional<Exit> exit;
  bool eof = false;

  std::mutex flow_mutex;
  std::condition_variable flow;
  uint64_t unacknowledged = 0;

  std::atomic<bool> closed{false};

  // Held while the sender calls a sink. A start that fails sets `abandoned` under it: the caller
  // was told there is no terminal, so a thread already running never reaches its sinks after that.
  std::mutex sink_mutex;
  bool abandoned = false;

  // Sets `closed` and wakes a reader held back by flow control, under the flow lock so that a
  // reader that has just seen the flag unset cannot miss the wake-up.
  void close_flow();
};

class LocalTerminal {
 public:
  struct Console;
  struct Input;
  struct Killer;

  ~LocalTerminal();  // kills first: a dropped terminal never outlives its handle

  std::optional<uint32_t> pid() const { return pid_; }
  const std::shared_ptr<TerminalOutput>& output() const { return output_; }

  void ack(uint64_t bytes);
  std::expected<void, IoError> write(std::string bytes);
  std::expected<void, IoError> resize(uint16_t cols, uint16_t rows);
  void kill();

 private:
  friend std::expected<std::shared_ptr<LocalTerminal>, IoError> start_local_pty(
      LocalLaunch launch, TerminalSinks sinks, const std::function<bool(int)>& thread_gate);
  std::optional<uint32_t> pid_;
  std::shared_ptr<TerminalOutput> output_;
  std::shared_ptr<Console> console_;
  std::shared_ptr<Input> input_;
  std::shared_ptr<Killer> killer_;
};

// Opens a pty of max(cols, 10) x max(rows, 2), starts the child on it in a session of its own
// (bound to the editor like every job child) and starts the three threads. `thread_gate`, for
// tests, is asked before each thread (0 to 2) and refuses it by answering false. A start that
// fails after the child ran ends that child.
std::expected<std::shared_ptr<LocalTerminal>, IoError> start_local_pty(
    LocalLaunch launch, TerminalSinks sinks, const std::function<bool(int)>& thread_gate = {});

}  // namespace uvo
