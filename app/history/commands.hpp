#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// Local history of saved files.
void bind_history_commands(CommandTable& table);

}  // namespace uvo
