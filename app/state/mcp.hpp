#pragma once
// State object Mcp: the running MCP server and its tables. Until the server is built it never
// runs; status() is what other modules read of it.

#include <mutex>
#include <optional>
#include <string>

namespace uvo {

struct McpStatus {
  bool running = false;
  std::string url;    // the server's address while it runs
  std::string token;  // its bearer token (a secret: never logged)
};

struct Mcp {
  std::mutex mutex;
  McpStatus current;

  McpStatus status() {
    std::lock_guard lock(mutex);
    return current;
  }
};

}  // namespace uvo
