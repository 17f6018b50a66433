#include "app/application/commands.hpp"
#include "app/command_table.hpp"
#include "app/search/commands.hpp"

namespace uvo {

void build_command_table(CommandTable& table) {
  declare_commands(table);
  bind_application_commands(table);
  bind_search_commands(table);
}

}  // namespace uvo
