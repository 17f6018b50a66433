#include "app/application/commands.hpp"
#include "app/command_table.hpp"
#include "app/startup/commands.hpp"

namespace uvo {

void build_command_table(CommandTable& table) {
  declare_commands(table);
  bind_application_commands(table);
  bind_startup_commands(table);
}

}  // namespace uvo
