#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// Hot exit: the window list, window sessions, unsaved buffers and undo histories.
void bind_hot_exit_commands(CommandTable& table);

}  // namespace uvo
