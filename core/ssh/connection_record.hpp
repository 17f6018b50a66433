#pragma once
// ConnSpec: a connection as the front end describes it when it asks to connect (where, as whom,
// how to log in, the keepalive, the jump host, whether the user may be asked, whether the
// server may be written to). Read from the
// command's JSON argument, as an object or as an array in field order; never written back.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/json/read.hpp"

namespace uvo {

// Jump hosts nested deeper than this are refused: the connection store sends a chain of at most
// sixteen hops (it refuses longer ones and loops rather than shortening them), and connecting goes
// through each of them in turn.
inline constexpr int kMaxJumpNesting = 16;

struct ConnSpec {
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 22;
  std::string user;
  std::string auth;                    // "agent", "key", anything else: password
  std::optional<std::string> key_path;
  std::optional<uint64_t> keepalive;   // seconds
  std::shared_ptr<ConnSpec> jump;      // owned; shared only so the record stays copyable
  bool unattended = false;
  // Nothing is written on this server: every write, rename, remove and upload is refused.
  bool read_only = false;

  static std::expected<ConnSpec, std::string> read(const Json& value);
};

// The keepalive interval of a connection: 30 s when absent, never below 5 s.
uint64_t keepalive_seconds(const ConnSpec& spec);

}  // namespace uvo
