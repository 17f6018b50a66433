#pragma once
// The MCP server's listening socket on 127.0.0.1 and its accept loop. Every accepted connection
// is served on its own blocking job of the runtime: HTTP/1.1 (and 1.0) requests one at a time,
// each handed to the endpoint (endpoint.hpp), persistent unless the client asks to close.

#include <expected>
#include <memory>
#include <string>

#include "app/state/mcp.hpp"
#include "shell/app.hpp"

namespace uvo {

class McpListener {
 public:
  // Binds 127.0.0.1:port (0: a port the system picks) with a backlog of 128. The error text is
  // the system's.
  static std::expected<std::shared_ptr<McpListener>, std::string> bind(uint16_t port);
  ~McpListener();

  // Starts accepting; each connection is served with `shared`.
  void start(App& app, std::shared_ptr<McpShared> shared);
  // Ends the accept loop and closes the listening socket before it returns, so that the port
  // can be bound again at once. Connections already accepted go on. Idempotent.
  void stop();
  uint16_t port() const;

  struct Impl;
  explicit McpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace uvo
