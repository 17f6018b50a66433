#pragma once
// The settings sync commands: create a vault, open and join one, status, run now, configure,
// stop and defaults; re-entering the password, changing it and removing a device
// (key_commands.cpp); export and import by file (export.cpp).

#include <optional>
#include <string_view>
#include <vector>

#include "app/state/sync.hpp"
#include "app/sync/files.hpp"
#include "core/error/command_error.hpp"
#include "core/json/read.hpp"
#include "core/sync/records.hpp"
#include "platform/credentials.hpp"
#include "shell/app.hpp"

namespace uvo {
class CommandTable;
void bind_sync_commands(CommandTable& table);

namespace sync {
CommandError vault_error_to_command_error(const VaultError& error);
// What a join or an import would do here, by group: "incoming", "localOnly", "replaced", and
// "deleted" (this computer's records that the incoming deletion markers would remove).
Result<Json> compute_sync_preview(const App& app, const std::vector<Record>& incoming);

// A password that protects a vault or an export file: 8 code points or more, used unchanged.
Result<void> password_rule(std::string_view password);
// Standard Base64 under "sync/vault-key"; answers where it went (this run's memory when no
// system keyring runs: the next start asks for the password).
SecretKept store_vault_key(const App& app, const VaultKey& key);
// "sync.json" written, or deleted when given nothing (a missing file is no failure).
Result<void> write_sync_config(const std::optional<SyncConfig>& config);
// The recorded status, or before the first one, "off" or "syncing" by the configuration.
SyncStatus current_sync_status(App& app);
Json status_json(const SyncStatus& status);

// Re-entering the password, changing it and removing a device.
Result<void> sync_reenter(App& app, std::string secret, bool recovery);
Result<void> sync_change_password(std::string current, std::string password);
Result<std::string> sync_remove_device(App& app, std::string device, std::string password, std::string new_password);

// Export file and import.
Result<void> sync_export(App& app, std::string path, std::string password, std::vector<std::string> groups);
Result<Json> sync_import_preview(App& app, Sync& state, std::string path, std::string password);
Result<Json> sync_import(App& app, Sync& state, std::vector<std::string> groups);
}  // namespace sync
}  // namespace uvo
