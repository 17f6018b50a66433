#pragma once
// A session channel on a shared connection, opened for a command, a subsystem or a shell. Every step is
// asked without blocking and the session's lock is let go between looks: a server slow to answer
// holds only the caller, while the connection's other work (requests on other channels, a
// keepalive, a disconnect) goes through.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

// What runs on the channel once it is open.
struct ChannelStart {
  enum class Kind { Exec, Subsystem, Shell };
  struct Pty {
    std::string term;
    int cols, rows;
  };
  Kind kind;
  std::string name;  // the command line, or the subsystem's name; empty for a shell
  // Asked for in order before the start. The server may refuse them: the start goes on without
  // (a shell works without a pty, as a client of OpenSSH's does, and without the variables).
  std::optional<Pty> pty;
  std::vector<std::pair<std::string, std::string>> env;
  // Set on the channel as it is made; taken off again before the channel is freed here, so a
  // late message of the server never reaches the callbacks' data after a failed open.
  ssh_channel_callbacks callbacks = nullptr;

  static ChannelStart exec(std::string command) { return {Kind::Exec, std::move(command)}; }
  static ChannelStart subsystem(std::string name) { return {Kind::Subsystem, std::move(name)}; }
  static ChannelStart shell() { return {Kind::Shell, {}}; }
};

struct ChannelOpenError {
  SshError error;
  // The channel opened and the server said no to the command, subsystem or shell (its text in
  // `error`).
  bool refused = false;
};

// How long the server may take to open the channel and answer what was asked on it: as long as
// a blocking call on the session would wait.
inline constexpr std::chrono::seconds kChannelOpenLimit{20};

// The open channel, `start` accepted by the server; else no channel is left (and `start`'s
// callbacks are off it). The wait ends with
// the connection ("the connection has ended"), after kChannelOpenLimit, or when `stop` (asked at
// least every 50 ms) answers true (Cancelled).
std::expected<ssh_channel, ChannelOpenError> open_session_channel(SshConnection& connection,
                                                                  const ChannelStart& start,
                                                                  const std::function<bool()>& stop = {});

// Closes and frees the channel, unless the connection's end freed it already.
void close_session_channel(SshConnection& connection, ssh_channel channel);

}  // namespace uvo
