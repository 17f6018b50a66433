#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// The file tree's operations on local files: the eleven fs_* commands.
void bind_fs_commands(CommandTable& table);

}  // namespace uvo
