#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// The file tree: tree_list and tree_watch.
void bind_tree_commands(CommandTable& table);

}  // namespace uvo
