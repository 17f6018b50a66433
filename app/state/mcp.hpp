#pragma once
// State object Mcp: the local MCP server that runs now (if any) and the part that its listener,
// connections and tool calls share with the commands: the bearer token, the tool calls waiting
// for a window, the sessions and the stored window catalog. The token is a secret: never logged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace uvo {

struct McpStatus {
  bool running = false;
  uint16_t port = 0;
  std::string url;    // the server's address while it runs on a known port
  std::string token;  // its bearer token (a secret: never logged)
  // False: no system keyring kept the token, so it lasts until the program ends and the clients
  // configured with it stop working after a restart.
  bool keyring = true;
};

// One forwarded call's answer: set once by agent_reply, or closed without a value.
struct McpAnswerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<nlohmann::json> value;
  bool closed = false;

  void answer(nlohmann::json v) {
    {
      std::lock_guard lock(mutex);
      if (value || closed) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }
};

struct McpPendingCall {
  std::string window;  // only this window's agent_reply is taken
  std::shared_ptr<McpAnswerSlot> slot;
};

struct McpShared {
  std::mutex token_mutex;
  std::string token;
  bool token_in_keyring = true;

  std::mutex pending_mutex;
  std::map<uint64_t, McpPendingCall> pending;
  std::atomic<uint64_t> next_id{0};

  std::mutex sessions_mutex;
  std::map<std::string, std::string> session_windows;
  std::mutex clients_mutex;
  std::map<std::string, std::string> session_clients;
  // Sessions in the order they began: every "initialize" begins one and only a DELETE ends it,
  // so past kSessionLimit the oldest are forgotten (their names and windows).
  std::deque<std::string> session_order;
  static constexpr size_t kSessionLimit = 4096;

  std::mutex catalog_mutex;
  std::optional<nlohmann::json> catalog;

  // Tool calls that wait on a window (its page's answer, a state it is to reach): each holds a
  // thread of the MCP request pool for as long, so at most window_wait_limit wait at once and
  // the ones past it are refused at once, leaving the pool room for the quick calls.
  std::atomic<size_t> window_waits{0};
  size_t window_wait_limit = 64;

  // Set at the end of the application: no new connection is served.
  std::mutex connections_mutex;
  bool closing = false;
  // Set once the main loop has ended, before the service stops: calls still waiting for a window
  // give up, and nothing more is posted to the loop (nothing would run it).
  std::atomic<bool> ending{false};

  std::string current_token() {
    std::lock_guard lock(token_mutex);
    return token;
  }
};

class McpListener;  // app/mcp/server.hpp
class McpService;   // app/mcp/server.cpp

struct McpRunningServer {
  std::shared_ptr<McpListener> listener;  // stopping it ends the accept loop
  uint16_t port = 0;
};

// How long an MCP client may take, and how many connections are open at most; past the cap the
// oldest connection that never showed the token is closed for a newcomer, else the authorized
// one that has waited on its client the longest. Read when the service
// starts (tests shorten them).
struct McpConnectionLimits {
  // A new connection's first head, and each later head from its first byte, comes whole within it.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // For a body, and for the client to take a reply.
  std::chrono::milliseconds transfer{std::chrono::seconds(60)};
  size_t cap = 256;
};

struct Mcp {
  std::shared_ptr<McpShared> shared = std::make_shared<McpShared>();
  McpConnectionLimits limits;
  std::mutex mutex;  // guards `server` and `service`
  std::optional<McpRunningServer> server;
  std::shared_ptr<McpService> service;  // serves the connections of every listener

  McpStatus status() {
    McpStatus s;
    std::lock_guard lock(mutex);
    s.running = server.has_value();
    s.port = server ? server->port : 0;
    if (server && server->port != 0) s.url = "http://127.0.0.1:" + std::to_string(server->port) + "/mcp";
    std::lock_guard token_lock(shared->token_mutex);
    s.token = shared->token;
    s.keyring = shared->token_in_keyring;
    return s;
  }
};

}  // namespace uvo
