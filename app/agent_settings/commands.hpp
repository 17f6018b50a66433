#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// agent_api_keys, agent_api_key_delete, mcp_antigravity_config.
void bind_agent_settings_commands(CommandTable& table);

}  // namespace uvo
