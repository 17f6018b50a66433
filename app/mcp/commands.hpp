#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// mcp_start, mcp_stop, mcp_status, mcp_new_token, mcp_client_config, agent_screenshot, agent_reply.
void bind_mcp_commands(CommandTable& table);

}  // namespace uvo
