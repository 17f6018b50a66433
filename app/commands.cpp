#include "app/application/commands.hpp"
#include "app/agent_settings/commands.hpp"
#include "app/command_table.hpp"
#include "app/config/commands.hpp"
#include "app/startup/commands.hpp"

namespace uvo {

void build_command_table(CommandTable& table) {
  declare_commands(table);
  bind_application_commands(table);
  bind_startup_commands(table);
  bind_config_commands(table);
  bind_agent_settings_commands(table);
}

}  // namespace uvo
