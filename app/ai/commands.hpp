#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// agent_api_request, agent_api_cancel, agent_api_key_set, agent_api_models, agent_api_image,
// agent_save_image (agent_api_keys and agent_api_key_delete are bound by the agent settings).
void bind_ai_commands(CommandTable& table);

}  // namespace uvo
