#pragma once
// A session channel on a shared connection, opened for a command or a subsystem. Every step is
// asked without blocking and the session's lock is let go between looks: a server slow to answer
// holds only the caller, while the connection's other work (requests on other channels, a
// keepalive, a disconnect) goes through.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include <libssh/libssh.h>

#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

// What runs on the channel once it is open.
struct ChannelStart {
  enum class Kind { Exec, Subsystem };
  Kind kind;
  std::string name;  // the command line, or the subsystem's name

  static ChannelStart exec(std::string command) { return {Kind::Exec, std::move(command)}; }
  static ChannelStart subsystem(std::string name) { return {Kind::Subsystem, std::move(name)}; }
};

struct ChannelOpenError {
  SshError error;
  // The channel opened and the server said no to the command or subsystem (its text in `error`).
  bool refused = false;
};

// How long the server may take to open the channel and answer what was asked on it: as long as
// a blocking call on the session would wait.
inline constexpr std::chrono::seconds kChannelOpenLimit{20};

// The open channel, `start` accepted by the server; else no channel is left. The wait ends with
// the connection ("the connection has ended"), after kChannelOpenLimit, or when `stop` (asked at
// least every 50 ms) answers true (Cancelled).
std::expected<ssh_channel, ChannelOpenError> open_session_channel(SshConnection& connection,
                                                                  const ChannelStart& start,
                                                                  const std::function<bool()>& stop = {});

// Closes and frees the channel, unless the connection's end freed it already.
void close_session_channel(SshConnection& connection, ssh_channel channel);

}  // namespace uvo
