#pragma once
// An interactive shell on a live SSH connection, with a pseudo-terminal. One thread per shell
// ("terminal-ssh") owns the channel: it writes queued input, passes size changes, forwards the
// output under the same acknowledgement-based flow control as a local terminal and ends the
// stream with the exit record. The handle only queues.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"
#include "core/terminal/local_terminal.hpp"
#include "core/terminal/persist.hpp"

namespace uvo {

struct ShellWrite {
  std::string bytes;
};
struct ShellResize {
  uint16_t cols, rows;
};
struct ShellClose {};
using ShellCommand = std::variant<ShellWrite, ShellResize, ShellClose>;

struct ShellFlow {
  std::mutex mutex;
  std::condition_variable wake;  // commands queued, acknowledgements, close
  std::deque<ShellCommand> queue;
  // Input queued and not yet written to the channel (bounded as a local terminal's is).
  std::atomic<size_t> input_bytes{0};
  bool receiver = true;  // false once the task no longer takes commands
  std::atomic<uint64_t> unacked{0};
  std::atomic<bool> closed{false};
  std::weak_ptr<SshConnection> connection;  // nudged when a command is queued
};

class SshTerminal {
 public:
  explicit SshTerminal(std::shared_ptr<ShellFlow> shared) : shared_(std::move(shared)) {}
  ~SshTerminal();  // closes

  SshResult<void> send(std::string bytes);
  void resize(uint16_t cols, uint16_t rows);
  void ack(uint64_t bytes);
  void close();

 private:
  void wake();
  std::shared_ptr<ShellFlow> shared_;
};

// The start line of a shell: none for the login shell (a shell request), else what runs under
// "sh -c" (so it works whatever the account's login shell is): a persistent session's line, or
// "cd 'folder' 2>/dev/null; exec "${SHELL:-/bin/sh}" -l".
std::optional<std::string> ssh_shell_start_line(const std::optional<std::string>& cwd,
                                                const std::optional<PersistSpec>& persist);

SshResult<std::shared_ptr<SshTerminal>> open_ssh_shell(std::shared_ptr<SshConnection> connection,
                                                    uint16_t cols, uint16_t rows,
                                                    const std::optional<std::string>& cwd,
                                                    const std::optional<PersistSpec>& persist,
                                                    TerminalSinks sinks);

}  // namespace uvo
