// How this computer holds the vault key, and the key itself: taking the key up again after it
// changed elsewhere, changing the vault password (the key stays, so nobody is locked), and
// removing another computer (a new key under a new password, with every computer's records
// carried over under it).

#include "app/sync/commands.hpp"
#include "app/sync/cycle.hpp"
#include "app/sync/files.hpp"
#include "core/sync/merge.hpp"
#include "core/sync/vault.hpp"

namespace uvo::sync {

namespace fs = std::filesystem;

namespace {

Result<SyncConfig> configured() {
  auto config = load_sync_config();
  if (!config) return fail("sync.off", "sync is off");
  return std::move(*config);
}

Result<VaultKey> open_with_password(const Header& header, std::string_view password) {
  auto key = unlock_with_password(header, password);
  if (!key) return std::unexpected(vault_error_to_command_error(key.error()));
  return *key;
}

Result<void> write_header(const fs::path& vault, const Header& header) { return write_atomic(vault / "vault.json", header_text(header)); }

}  // namespace

Result<void> sync_reenter(App& app, std::string secret, bool recovery) {
  auto config = configured();
  if (!config) return std::unexpected(config.error());
  auto header = read_vault_header(vault_folder(config->folder));
  if (!header) return std::unexpected(header.error());
  auto key = recovery ? unlock_with_recovery(*header, secret) : unlock_with_password(*header, secret);
  if (!key) return std::unexpected(vault_error_to_command_error(key.error()));
  store_vault_key(app, *key);
  config->key_id = header->key_id;
  if (auto w = write_sync_config(*config); !w) return w;
  if (auto cycle = run_sync_cycle(app, false, std::nullopt); !cycle) return std::unexpected(cycle.error());
  return {};
}

Result<void> sync_change_password(std::string current, std::string password) {
  if (auto ok = password_rule(password); !ok) return ok;
  auto config = configured();
  if (!config) return std::unexpected(config.error());
  fs::path vault = vault_folder(config->folder);
  auto header = read_vault_header(vault);
  if (!header) return std::unexpected(header.error());
  auto key = open_with_password(*header, current);
  if (!key) return std::unexpected(key.error());
  auto rewrapped = rewrap_password(*header, *key, password);
  if (!rewrapped) return std::unexpected(vault_error_to_command_error(rewrapped.error()));
  return write_header(vault, *rewrapped);
}

// The removed computer may know the password: the new key is wrapped under a new one, or the
// removed computer could unwrap it again and rejoin.
Result<std::string> sync_remove_device(App& app, std::string device, std::string password, std::string new_password) {
  if (auto ok = password_rule(new_password); !ok) return std::unexpected(ok.error());
  if (new_password == password)
    return fail("sync.samePassword", "the removed device may know the current password: choose a new one");
  auto config = configured();
  if (!config) return std::unexpected(config.error());
  auto me = load_device_id();
  if (!me) return std::unexpected(me.error());
  if (device == *me) return fail("sync.self", "use \"Stop on this computer\"");
  fs::path vault = vault_folder(config->folder);
  auto header = read_vault_header(vault);
  if (!header) return std::unexpected(header.error());
  auto key = open_with_password(*header, password);
  if (!key) return std::unexpected(key.error());

  // From the first cycle to the second no other cycle runs: one in between would find the new
  // header before "sync.json" names its key (and turn this computer "locked"), or write this
  // computer's file from its own records over the one that carries every computer's.
  std::unique_lock held(sync_state(app).cycle_mutex);
  // This computer's latest changes go into its file first, so that the set below holds them.
  if (auto cycle = run_sync_cycle_held(app, false, std::nullopt, held); !cycle) return std::unexpected(cycle.error());
  MergeResult everyone = merge_records({}, {}, State{}, read_device_records(vault, header->key_id, *key), *me, now_ms(), false);

  // The new key is derived before the removed computer's file goes, so that the new header follows
  // the deletion at once: a cycle of that computer in between would write its file again.
  auto made = create_vault(new_password, header->created_by, header->created);
  if (!made) return std::unexpected(vault_error_to_command_error(made.error()));
  std::vector<fs::path> removed;
  for_each_device_file(vault, [&](const fs::path& path, DeviceFile& file) {
    if (file.device.id == device) removed.push_back(path);
  });
  for (const auto& path : removed) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
  if (auto w = write_header(vault, made->header); !w) return std::unexpected(w.error());
  store_vault_key(app, made->key);
  config->key_id = made->header.key_id;
  if (auto w = write_sync_config(*config); !w) return std::unexpected(w.error());
  // Every other file is sealed with the old key now: this one carries all their records meanwhile.
  if (auto w = write_device_file(vault, made->header.key_id, made->key, config->device_name, *me, everyone.records); !w)
    return std::unexpected(w.error());
  if (auto cycle = run_sync_cycle_held(app, false, std::nullopt, held); !cycle) return std::unexpected(cycle.error());
  return made->recovery;
}

}  // namespace uvo::sync
