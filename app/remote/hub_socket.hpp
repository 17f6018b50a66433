#pragma once
// The hub socket task of one window: a WebSocket over TLS to the pairing hub, authenticated with
// the session's executor token; it forwards the window's queued messages, hands the hub's
// frames to `handle_hub_text`, reports its state as "status" events, notices silent
// connections and reconnects with a doubling back-off until the session is stopped or ended.

#include <memory>
#include <string>

#include "core/remote/session.hpp"

namespace uvo::remote {

struct HubSocketArgs {
  SecretAccess store;
  std::string window;
  std::shared_ptr<RemoteTable> remote;
  std::shared_ptr<LinkState> link;
  std::shared_ptr<EventSink> events;
  std::string extra_ca_file;  // a certificate trusted besides the system's (tests)
  int check_period_ms = 10'000;
  int silence_limit_ms = 60'000;
};

// "https://…" with every "https://" turned into "wss://", then "/ws".
std::string hub_socket_address(std::string_view hub);

// Runs until the task ends; the caller gives it a thread of its own.
void run_hub_socket(HubSocketArgs args);

}  // namespace uvo::remote
