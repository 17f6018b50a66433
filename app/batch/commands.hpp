#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// The batch folder: scripts, run logs and the audit logs of agent actions.
void bind_batch_commands(CommandTable& table);

}  // namespace uvo
