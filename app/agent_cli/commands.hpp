#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// agent_cli_start, agent_cli_write, agent_cli_close_input, agent_cli_stop, agent_cli_run,
// agent_cli_find, agent_codex_follow, agent_codex_unfollow, agent_codex_limits,
// agent_gemini_auth, agent_antigravity_auth.
void bind_agent_cli_commands(CommandTable& table);

}  // namespace uvo
