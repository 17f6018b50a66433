/*
 * Binds the two rename commands: the search plans a rename and replies with JSON, and the apply
 * command carries out the edits it is given and records history. A search registers a cancel flag
 * under its window's label in the job map shared through Ssh.
 */
#include "app/rename/commands.hpp"

#include "app/command_table.hpp"
#include "app/rename/apply.hpp"
#include "app/rename/find.hpp"
#include "app/state/history.hpp"
#include "app/state/ssh.hpp"
#include "core/fs/app_folders.hpp"
#include "core/history/local_history.hpp"
#include "core/packages/installed.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

Result<JsonText> rename_find(CallingWindow window, Ssh& ssh, rename::RenameRequest request) {
  // A newer rename of the same window stops the scripts an older one still runs on a server.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::string key = "rename:" + window.label;
  {
    std::lock_guard lock(ssh.jobs_mutex);
    auto& slot = ssh.jobs[key];
    if (slot) slot->store(true);
    slot = cancel;
  }
  auto dir = packages_dir();
  // The map's lock is not held here, so a newer search of the window can get in and raise this
  // flag.
  auto reply = rename::rename_find_body(dir ? std::optional(*dir) : std::nullopt, ssh, request, cancel);
  {
    std::lock_guard lock(ssh.jobs_mutex);
    // Only this search's own flag is erased. If a newer search has taken the slot, its entry must
    // stay, or the one after it could not cancel it.
    if (auto it = ssh.jobs.find(key); it != ssh.jobs.end() && it->second == cancel) ssh.jobs.erase(it);
  }
  return reply;
}

Json rename_apply(Ssh& ssh, History&, std::vector<rename::FileEdits> files,
                  std::optional<uint32_t> history_days) {
  return rename::apply_result_json(
      rename::rename_apply_with_history(ssh, files, app_folder(AppFolder::History), history_days));
}

}  // namespace

void bind_rename_commands(CommandTable& table) {
  table.bind("rename_find", command(&rename_find, "request"));
  table.bind("rename_apply", command(&rename_apply, "files", "historyDays"));
}

}  // namespace uvo
