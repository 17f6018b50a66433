#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// Secondary windows: opening one by its key, and the calling window's key.
void bind_window_commands(CommandTable& table);

}  // namespace uvo
