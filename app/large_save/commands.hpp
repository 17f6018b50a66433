#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// large_save, large_save_progress, large_save_cancel, large_save_range, large_replace_all,
// large_recover, large_discard_recovery and large_sql_structure.
void bind_large_save_commands(CommandTable& table);

}  // namespace uvo
