#pragma once
// The MCP server's listening socket on 127.0.0.1 and its accept loop. Accepted connections are
// served by the MCP service: asynchronous tasks on its own I/O thread, HTTP/1.1 (and 1.0)
// requests one at a time, each handed to the endpoint (endpoint.hpp) on the service's own
// request pool, persistent unless the client asks to close, with deadlines for heads, an idle
// limit and a cap on open connections (the one idle the longest is closed first).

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

  // Starts accepting; each connection is served by `service`.
  void start(std::shared_ptr<McpService> service);
  // Ends the accept loop and closes the listening socket before it returns, so that the port
  // can be bound again at once. Connections already accepted go on. Idempotent.
  void stop();
  uint16_t port() const;

  struct Impl;
  explicit McpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The application's MCP service, made on first use.
std::shared_ptr<McpService> mcp_service(App& app, Mcp& mcp);
// Closes every connection of the service and waits for its running requests; the next
// mcp_service makes a new one.
void mcp_end_service(Mcp& mcp);

}  // namespace uvo
