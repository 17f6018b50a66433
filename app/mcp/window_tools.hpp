#pragma once
// The built-in tools that act on the editor's windows through the shell: list_windows,
// use_window, window_state and screenshot, and the wait for a window to be painted again.

#include <optional>
#include <string>

#include "app/mcp/tools.hpp"

namespace uvo {

ToolOutcome tool_list_windows(App& app, const std::string& target);
ToolOutcome tool_use_window(App& app, McpShared& shared, const nlohmann::json& args,
                            const std::optional<std::string>& session);
ToolOutcome tool_window_state(App& app, McpShared& shared, const nlohmann::json& args,
                              const std::string& target);
ToolOutcome tool_screenshot(App& app, McpShared& shared, const nlohmann::json& args,
                            const std::string& target);

}  // namespace uvo
