#pragma once
// The fixed table of the bridge's command names and kinds, and the binding of every feature
// module's handlers to it.

#include "shell/dispatcher.hpp"

namespace uvo {

// Declares all names with their kinds.
void declare_commands(CommandTable& table);

// Declares the names and binds the handlers of every feature module that is built.
void build_command_table(CommandTable& table);

}  // namespace uvo
