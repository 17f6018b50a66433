#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// config_read, config_write, sublime_preferences, sublime_keymap.
void bind_config_commands(CommandTable& table);

}  // namespace uvo
