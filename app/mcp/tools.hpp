#pragma once
// MCP tool calls: the built-in catalog, the dispatch of "tools/call" (built-in tools here and in
// window_tools.hpp, every other name forwarded to a window's front end), and the forwarding
// protocol itself: "agent-request" to one window, its answer through agent_reply.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/state/mcp.hpp"
#include "shell/app.hpp"

namespace uvo {

using ToolOutcome = std::expected<nlohmann::json, std::string>;

// `bytes` bytes of the kernel's random source as 2 * bytes lower-case hexadecimal digits.
std::string random_hex(size_t bytes);

// The built-in tool definitions, made afresh on every call; the screenshot tool only where the
// shell can take pictures of its windows (the desktop window, not a browser tab).
nlohmann::json mcp_tool_catalog(bool screenshots = true);

nlohmann::json tool_text_result(std::string text, bool is_error);

// A place among the tool calls that wait on a window (McpShared::window_wait_limit), held for
// the life of the object; none is taken when they are all held.
class McpWindowWait {
 public:
  explicit McpWindowWait(McpShared& shared);
  ~McpWindowWait();
  McpWindowWait(const McpWindowWait&) = delete;
  McpWindowWait& operator=(const McpWindowWait&) = delete;

  bool taken() const { return taken_; }
  // The refusal of a call that found no place.
  static std::string busy_text(const McpShared& shared);

 private:
  McpShared& shared_;
  bool taken_;
};

// Whether a call of the tool may wait on a window (every one but those that only ask the main
// loop), so that it holds a place while it runs.
bool mcp_tool_waits_on_window(std::string_view name);

// The window's "ok" value, or a failure text (not answering, time-out, closed, its "error").
ToolOutcome forward_to_window(App& app, McpShared& shared, const std::string& label,
                              const std::string& tool, nlohmann::json args, int64_t timeout_seconds);

// The window that last had the focus while it exists, else "main" (asked on the main loop,
// which owns the windows).
std::string mcp_focused_window(App& app);

// The call's window: the session's bound window while it exists, else the focused one.
std::string mcp_target_window(App& app, McpShared& shared, const std::optional<std::string>& session);

// `place_held`: the caller holds the call's place among those that wait on a window; else the
// call takes one itself, or is refused when none is left.
ToolOutcome dispatch_mcp_tool(App& app, McpShared& shared, const nlohmann::json& params,
                              const std::optional<std::string>& session, bool ask, bool place_held = false);

// agent_reply: hands `result` to the call waiting under `id` when `window` is the window the
// request went to; anything else is dropped.
void mcp_take_reply(McpShared& shared, const std::string& window, uint64_t id, nlohmann::json result);

// What a tool call still waiting at the end of the application is answered.
inline constexpr std::string_view kMcpClosingText = "The program is closing; nothing was done.";

// At the end of the application: the server stops, open connections end and waiting calls close.
void mcp_shutdown(App& app);

}  // namespace uvo
