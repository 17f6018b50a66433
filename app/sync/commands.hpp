#pragma once
// The settings sync commands: create a vault, open and join one, status, run now, configure,
// stop and defaults.

#include <vector>

#include "core/error/command_error.hpp"
#include "core/json/read.hpp"
#include "core/sync/records.hpp"
#include "shell/app.hpp"

namespace uvo {
class CommandTable;
void bind_sync_commands(CommandTable& table);

namespace sync {
CommandError vault_error_to_command_error(const VaultError& error);
// What a join or an import would do here, by group: "incoming", "localOnly", "replaced", and
// "deleted" (this computer's records that the incoming deletion markers would remove).
Result<Json> compute_sync_preview(const App& app, const std::vector<Record>& incoming);
}  // namespace sync
}  // namespace uvo
