/*
 * Fills one command table for the bridge in two stages: first all names with their kinds, then the
 * handlers of the feature modules. Each module adds its own through a bind function that takes the
 * same table by reference, so the table is the one thing they share here. The kinds come from the
 * row list in command_table.cpp.
 */
#include "app/agent_settings/commands.hpp"
#include "app/analysis/commands.hpp"
#include "app/application/commands.hpp"
#include "app/command_table.hpp"
#include "app/compare/commands.hpp"
#include "app/config/commands.hpp"
#include "app/drag/commands.hpp"
#include "app/files/commands.hpp"
#include "app/fs/commands.hpp"
#include "app/git/commands.hpp"
#include "app/history/commands.hpp"
#include "app/hot_exit/commands.hpp"
#include "app/large_save/commands.hpp"

#include "app/large/commands.hpp"
#include "app/large_remote/remote.hpp"
#include "app/mcp/commands.hpp"
#include "app/search/commands.hpp"
#include "app/ssh/commands.hpp"
#include "app/ssh/files.hpp"
#include "app/startup/commands.hpp"
#include "app/tree/commands.hpp"
#include "app/windows/commands.hpp"

#include "app/lsp/lsp.hpp"
#include "app/sshkeys/commands.hpp"
#include "app/sync/commands.hpp"
#include "app/ai/commands.hpp"
#include "app/agent_cli/commands.hpp"
#include "app/packages/packages.hpp"

#include "app/rename/commands.hpp"
#include "app/terminal/commands.hpp"
// transfers
#include "app/ssh/transfer.hpp"

#include "app/batch/commands.hpp"

#include "app/associations/associations.hpp"
#include "app/update/commands.hpp"
#include "app/tray/commands.hpp"
// remote pairing
#include "app/remote/commands.hpp"

namespace uvo {

// The caller owns the table and gets it filled in place. No call's result is looked at, and an
// exception from one of them would leave the table partly filled.
void build_command_table(CommandTable& table) {
  // Runs first, so every name and kind is in the table before a module receives it. For example,
  // core_version is declared as Sync with true as the last argument, git_run as Own with false. A
  // new command needs a row there as well as a handler; the bridge fuzz test reads its names from
  // those rows.
  declare_commands(table);
  bind_application_commands(table);
  bind_startup_commands(table);
  bind_config_commands(table);
  bind_agent_settings_commands(table);
  bind_files_commands(table);
  bind_tree_commands(table);
  bind_fs_commands(table);
  bind_search_commands(table);
  bind_compare_commands(table);
  bind_git_commands(table);
  bind_hot_exit_commands(table);
  bind_large_save_commands(table);

  bind_large_commands(table);
  bind_large_remote_commands(table);
  bind_history_commands(table);
  bind_window_commands(table);
  bind_drag_commands(table);
  bind_mcp_commands(table);
  bind_ssh_commands(table);
  bind_sshkeys_commands(table);
  bind_ssh_file_commands(table);
  bind_lsp_commands(table);
  bind_packages_commands(table);
  bind_analysis_commands(table);

  bind_rename_commands(table);

  bind_terminal_commands(table);
  bind_ai_commands(table);
  bind_agent_cli_commands(table);

  bind_batch_commands(table);
  // transfers
  bind_ssh_transfer_commands(table);
  bind_sync_commands(table);

  bind_associations_commands(table);
  bind_update_commands(table);
  bind_tray_commands(table);
  // remote pairing
  bind_remote_commands(table);
}

}  // namespace uvo
