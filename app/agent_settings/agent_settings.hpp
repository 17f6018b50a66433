#pragma once
// Which AI providers have a key on this device, forgetting a key, and the editor's MCP entry in
// the Antigravity agent's configuration file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/state/mcp.hpp"
#include "core/error/command_error.hpp"
#include "core/json/read.hpp"

namespace uvo {

inline constexpr const char* kBuiltInProviders[] = {"anthropic", "openai", "gemini", "xai"};

// "ai/" + the id with every ":" replaced by "/" + "/key".
std::string api_key_entry(const std::string& provider_id);

// The ids to report: the built-in ones, then the custom ones of `custom` ("custom:" prefix).
std::vector<std::string> provider_ids(const std::optional<std::vector<std::string>>& custom);

// Answers whether the entry exists (write false), or writes it and answers true.
Result<bool> antigravity_config(const McpStatus& status, const std::string& window, bool write,
                                const std::optional<std::string>& home);

}  // namespace uvo
