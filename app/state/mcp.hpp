#pragma once
// State object Mcp: the running MCP server and its tables.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Mcp {};

}  // namespace uvo
