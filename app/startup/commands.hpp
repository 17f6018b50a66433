#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// The start-up commands: open_args, initial_file, wait_done.
void bind_startup_commands(CommandTable& table);

}  // namespace uvo
