#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// Files dragged out of a window become an operating-system drag.
void bind_drag_commands(CommandTable& table);

}  // namespace uvo
