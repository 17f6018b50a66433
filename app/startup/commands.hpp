#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// The start-up commands: open_args, initial_file, wait_done, and tray_hide for the window.
void bind_startup_commands(CommandTable& table);

}  // namespace uvo
