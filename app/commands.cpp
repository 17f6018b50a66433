#include "app/application/commands.hpp"
#include "app/command_table.hpp"
#include "app/fs/commands.hpp"
#include "app/tree/commands.hpp"

namespace uvo {

void build_command_table(CommandTable& table) {
  declare_commands(table);
  bind_application_commands(table);
  bind_tree_commands(table);
  bind_fs_commands(table);
}

}  // namespace uvo
