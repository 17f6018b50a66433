#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// The application's own commands: version, memory, addresses, images, nearest folder.
void bind_application_commands(CommandTable& table);

}  // namespace uvo
