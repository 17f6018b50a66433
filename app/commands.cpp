#include "app/application/commands.hpp"
#include "app/command_table.hpp"
#include "app/files/commands.hpp"
#include "app/history/commands.hpp"
#include "app/hot_exit/commands.hpp"
#include "app/windows/commands.hpp"

namespace uvo {

void build_command_table(CommandTable& table) {
  declare_commands(table);
  bind_application_commands(table);
  bind_files_commands(table);
  bind_hot_exit_commands(table);
  bind_history_commands(table);
  bind_window_commands(table);
}

}  // namespace uvo
