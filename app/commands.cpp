#include "app/application/commands.hpp"
#include "app/command_table.hpp"
#include "app/compare/commands.hpp"
#include "app/git/commands.hpp"

namespace uvo {

void build_command_table(CommandTable& table) {
  declare_commands(table);
  bind_application_commands(table);
  bind_compare_commands(table);
  bind_git_commands(table);
}

}  // namespace uvo
