#pragma once
// The configuration files that tell agent programs where the MCP endpoint is and with which
// token and window to call it.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/state/mcp.hpp"
#include "core/error/command_error.hpp"

namespace uvo {

// {"Authorization": "Bearer <token>", the window header, and the ask header when `ask`}.
nlohmann::json mcp_client_headers(const McpStatus& status, const std::string& window, bool ask);

// "mcp-<window>.json" or, for the "gemini" form, "gemini-<window>.json"; characters of the label
// other than ASCII letters, digits and "-" become "_".
std::string mcp_client_config_name(const std::optional<std::string>& format, const std::string& window);

// Writes the file into `agent_folder` (made 0700 when missing) atomically, readable by its
// owner only (it holds the token), and answers its path.
Result<std::filesystem::path> write_mcp_client_config(const McpStatus& status, const std::string& window,
                                                      const std::optional<std::string>& format, bool ask,
                                                      const std::filesystem::path& agent_folder);

}  // namespace uvo
