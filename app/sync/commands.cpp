/*
 * Runs the sync commands of the settings screen and holds the configuration, status and preview
 * helpers they share. The cycle reads the stored vault key and the sync configuration, so
 * creating, joining and reconfiguring save what they change first and then run a cycle. Opening a
 * vault and joining it are two calls: the first leaves the opened vault and its key in the shared
 * Sync object, and the second takes them out. A failed creation is rolled back by a guard object
 * while the cycle lock is still held. The binding function at the end gives the commands their
 * names and argument names.
 */
#include "app/sync/commands.hpp"

#include <map>
#include <tuple>
#include <set>

#include "app/command_table.hpp"
#include "app/secrets.hpp"
#include "app/state/sync.hpp"
#include "app/sync/cycle.hpp"
#include "app/sync/files.hpp"
#include "app/sync/gather.hpp"
#include "app/sync/material.hpp"
#include "core/sync/vault.hpp"
#include "platform/paths.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace sync {

namespace fs = std::filesystem;

namespace {

// The kinds a preview gathers and merges, whatever groups the user has chosen. "host" and
// "keyplace" take part in the merge but are not counted, because counted_group has no entry for
// them.
const char* const kAllKinds[] = {"connection", "host", "keyplace", "key", "secret", "setting", "keybindings", "theme", "batch"};

// The kinds a preview counts, with their groups.
const char* counted_group(std::string_view kind) {
  // Two kinds can share a group: one "setting" and one "keybindings" record together add 2 to
  // "settings". The string_view keys point at literals, which live as long as the static map.
  static const std::map<std::string_view, const char*> groups = {
      {"connection", "servers"}, {"key", "keys"},         {"secret", "secrets"}, {"setting", "settings"},
      {"keybindings", "settings"}, {"theme", "themes"}, {"batch", "batches"}};
  auto at = groups.find(kind);
  // Null means the kind is not counted, so callers test the result before using it as a map key.
  return at == groups.end() ? nullptr : at->second;
}

// The shared folder the user picked: a relative or empty text would put the vault wherever the
// back end happens to run.
Result<fs::path> picked_vault(const std::string& folder) {
  if (folder.empty() || !fs::path(folder).is_absolute())
    return fail("sync.folder", "the sync folder must be a full path", folder);
  return vault_folder(folder);
}

// What a vault creation changes on this computer, to put back when a later step fails: a vault is
// made whole, with its recovery key shown, or not at all.
class CreationUndo {
 public:
  // Takes its snapshot before sync_create changes anything on disk or in the credential store.
  // Constructed any later, it would record the new folder, key or configuration as the earlier
  // state and put that back.
  CreationUndo(App& app, fs::path vault) : app_(app), vault_(std::move(vault)) {
    std::error_code ec;
    made_vault_folder_ = !fs::exists(vault_, ec);
    config_ = load_sync_config();
    key_ = secret_get(app, kVaultKeyEntry);
    // The state is read only if its file exists. Otherwise state_ stays empty, and the rollback
    // passes on "no state" instead of a default State.
    if (auto path = sync_state_path(); path && fs::exists(*path, ec)) state_ = read_sync_state();
  }
  // A copy would run the rollback a second time, so copying is ruled out.
  CreationUndo(const CreationUndo&) = delete;
  CreationUndo& operator=(const CreationUndo&) = delete;
  ~CreationUndo() {
    if (done_) return;
    std::error_code ignored;
    // Removing the header cannot take away an earlier vault, because sync_create refuses a folder
    // that already has a vault.json before it builds this object.
    fs::remove(vault_ / "vault.json", ignored);
    if (auto me = load_device_id()) {
      // The paths are collected first and removed after the walk, so that the folder does not
      // change while it is being read. Files with another device id stay.
      std::vector<fs::path> mine;
      for_each_device_file(vault_, [&](const fs::path& path, DeviceFile& file) {
        if (file.device.id == *me) mine.push_back(path);
      });
      for (const auto& path : mine) fs::remove(path, ignored);
    }
    // A folder that was there before is left in place. fs::remove does not descend into folders,
    // so if anything else has landed in the vault folder the removal fails and the content stays.
    if (made_vault_folder_) {
      fs::remove(vault_ / "devices", ignored);  // only when empty
      fs::remove(vault_, ignored);
    }
    (void)write_sync_config(config_);
    // A key from an earlier setup is put back. With none, the entry is deleted, so the key of the
    // abandoned vault does not remain in the store.
    if (key_) {
      secret_set(app_, kVaultKeyEntry, *key_);
    } else {
      secret_delete(app_, kVaultKeyEntry);
    }
    (void)write_sync_state(state_);
    // The failed cycle may have left "syncing" or "error" in the status. With no configuration to
    // return to, it goes back to "off".
    if (!config_) update_sync_status(app_, [](SyncStatus& st) { st = SyncStatus{"off"}; });
  }
  // Called once every step has succeeded; from then on the destructor does nothing.
  void keep() { done_ = true; }

 private:
  App& app_;
  fs::path vault_;
  bool made_vault_folder_ = false;
  std::optional<SyncConfig> config_;
  std::optional<std::string> key_;
  std::optional<State> state_;
  bool done_ = false;
};

// Answers with the recovery key of the new vault. The checks that need no rollback (folder,
// existing vault, password) come first, before the lock is taken and the guard is built.
Result<std::string> sync_create(App& app, std::string folder, std::string password, std::vector<std::string> groups,
                                std::string device_name) {
  auto picked = picked_vault(folder);
  if (!picked) return std::unexpected(picked.error());
  fs::path vault = *picked;
  std::error_code ec;
  if (fs::exists(vault / "vault.json", ec)) return fail("sync.exists", "there is a vault in this folder already");
  if (auto ok = password_rule(password); !ok) return std::unexpected(ok.error());
  std::string name = trim_unicode_space(device_name);
  auto made = create_vault(password, name, now_ms());
  if (!made) return std::unexpected(vault_error_to_command_error(made.error()));
  // From here on, a failure takes back every step before it (the cycle's lock keeps the
  // background cycle from running on the half-made vault).
  std::unique_lock held(sync_state(app).cycle_mutex);
  // Declared after the lock and therefore destroyed before it, so the rollback runs while the
  // background cycle is still shut out. Swapping the two would open a gap between unlocking and
  // undoing.
  CreationUndo undo(app, vault);
  fs::create_directories(vault / "devices", ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  if (auto w = write_atomic(vault / "vault.json", header_text(made->header)); !w) return std::unexpected(w.error());
  // Not means that no place kept the key, which ends the creation. The cycle below loads the key
  // from the store and would report "locked" without it.
  if (store_vault_key(app, made->key) == SecretKept::Not) return fail("sync.keyNotKept", "the credential store took it nowhere");
  // Must come before the cycle, which reads the folder and groups from this file and compares its
  // key id with the one in the vault header.
  if (auto w = write_sync_config(SyncConfig{folder, groups, name, made->header.key_id}); !w) return std::unexpected(w.error());
  (void)write_sync_state(std::nullopt);
  // The variant for a caller that already holds the lock: run_sync_cycle would lock the same
  // non-recursive mutex again on this thread.
  if (auto cycle = run_sync_cycle_held(app, false, std::nullopt, held); !cycle) return std::unexpected(cycle.error());
  undo.keep();
  return made->recovery;
}

// The secret is either the recovery key or the password, as the flag says. Nothing is joined yet:
// the caller gets a preview, and the opened vault waits in the Sync object for sync_join.
Result<Json> sync_unlock(App& app, Sync& state, std::string folder, std::string secret, bool recovery) {
  auto picked = picked_vault(folder);
  if (!picked) return std::unexpected(picked.error());
  fs::path vault = *picked;
  auto header = read_vault_header(vault);
  if (!header) return std::unexpected(header.error());
  auto key = recovery ? unlock_with_recovery(*header, secret) : unlock_with_password(*header, secret);
  if (!key) return std::unexpected(vault_error_to_command_error(key.error()));
  auto preview = compute_sync_preview(app, read_device_records(vault, header->key_id, *key));
  if (!preview) return std::unexpected(preview.error());
  {
    // Reached only when the key opened the vault and the preview worked, so a failed attempt
    // leaves an earlier pending vault as it was. A pending import is dropped here, so that one
    // pending action replaces the other.
    std::lock_guard lock(state.pending_mutex);
    state.pending_import.reset();
    state.pending_vault = PendingVault{folder, *header, *key};
  }
  return *preview;
}

Result<void> sync_join(App& app, Sync& state, std::vector<std::string> groups, std::string device_name) {
  std::optional<PendingVault> opened;
  {
    // The pending vault is taken out under the lock and used after it is released, so the mutex is
    // not held during file work and a cycle. It is used up even if a later step fails; another
    // join then needs sync_unlock again.
    std::lock_guard lock(state.pending_mutex);
    opened = std::move(state.pending_vault);
    state.pending_vault.reset();
    state.pending_import.reset();
  }
  if (!opened) return fail("sync.notUnlocked", "open the vault first");
  store_vault_key(app, opened->key);
  SyncConfig config{opened->folder, std::move(groups), trim_unicode_space(device_name), opened->header.key_id};
  if (auto w = write_sync_config(config); !w) return std::unexpected(w.error());
  // The cycle is marked fresh, so it merges against an empty State instead of the one stored on
  // this computer, as the preview did.
  if (auto cycle = run_sync_cycle(app, true, std::nullopt); !cycle) return std::unexpected(cycle.error());
  return {};
}

Json sync_status(App& app) { return status_json(current_sync_status(app)); }

Result<Json> sync_now(App& app) {
  if (auto cycle = run_sync_cycle(app, false, std::nullopt); !cycle) return std::unexpected(cycle.error());
  return status_json(current_sync_status(app));
}

// Changes the groups and the device name of a running setup, then syncs at once. The new
// configuration stays saved even if the cycle fails.
Result<Json> sync_configure(App& app, std::vector<std::string> groups, std::string device_name) {
  auto config = load_sync_config();
  if (!config) return fail("sync.off", "sync is off");
  bool fresh = false;
  // A group that was not synced before calls for a fresh cycle. Going from {"keys"} to {"keys",
  // "themes"} sets the flag; going from {"keys", "themes"} to {"keys"} does not. This must be
  // worked out before the old list is overwritten below.
  if (!groups.empty()) {
    if (config->groups.empty()) fresh = true;
    for (const auto& g : groups)
      if (std::find(config->groups.begin(), config->groups.end(), g) == config->groups.end()) fresh = true;
  }
  config->groups = std::move(groups);
  // A name that is blank after trimming keeps the present one.
  if (std::string name = trim_unicode_space(device_name); !name.empty()) config->device_name = name;
  if (auto w = write_sync_config(*config); !w) return std::unexpected(w.error());
  if (auto cycle = run_sync_cycle(app, fresh, std::nullopt); !cycle) return std::unexpected(cycle.error());
  return status_json(current_sync_status(app));
}

// Withdraws this computer from the vault and forgets the key, configuration and state here. The
// vault header and the files of other devices are left alone.
Result<void> sync_stop(App& app) {
  // The device files come first because their folder is known only from the configuration deleted
  // further down. If the device id cannot be loaded, the command ends before anything is removed.
  if (auto config = load_sync_config()) {
    auto id = load_device_id();
    if (!id) return std::unexpected(id.error());
    std::vector<fs::path> mine;
    for_each_device_file(vault_folder(config->folder), [&](const fs::path& path, DeviceFile& file) {
      if (file.device.id == *id) mine.push_back(path);
    });
    for (const auto& path : mine) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
  secret_delete(app, kVaultKeyEntry);
  if (auto w = write_sync_config(std::nullopt); !w) return w;
  if (auto w = write_sync_state(std::nullopt); !w) return w;
  update_sync_status(app, [](SyncStatus& st) { st = SyncStatus{"off"}; });
  return {};
}

// The cloud-drive folders of the home folder that exist, each folder once (links followed).
Json sync_folders() {
  std::vector<std::tuple<const char*, const char*, fs::path>> candidates;
  auto home = home_dir();
  fs::path p = home ? *home : fs::path();
  for (const char* name : {"Google Drive", "My Drive", "Meu Drive"}) candidates.emplace_back("gdrive", "Google Drive", p / name);
  candidates.emplace_back("onedrive", "OneDrive", p / "OneDrive");
  // Dropbox records its folders in this file, with an object for each account. Entries that are
  // not objects or have no text "path" are passed over, and a missing or unreadable file adds
  // nothing.
  if (auto info = read_jsonc_file(p / ".dropbox" / "info.json"); info && info->is_object()) {
    for (auto it = info->begin(); it != info->end(); ++it) {
      if (!it.value().is_object()) continue;
      auto path = it.value().find("path");
      if (path != it.value().end() && path->is_string()) candidates.emplace_back("dropbox", "Dropbox", fs::path(path->get<std::string>()));
    }
  }
  // Listed after the paths from info.json. When both name the same folder, the duplicate check
  // below keeps the earlier one.
  candidates.emplace_back("dropbox", "Dropbox", p / "Dropbox");
  candidates.emplace_back("icloud", "iCloud Drive", p / "iCloudDrive");
  candidates.emplace_back("syncthing", "Syncthing", p / "Sync");
  Json out = Json::array();
  std::set<fs::path> seen;
  for (const auto& [kind, label, path] : candidates) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) continue;
    // Links are resolved for the comparison, while the answer shows the path as it was found. If
    // two candidates lead to one folder, only the first is reported. When resolving fails, the
    // plain path serves as the key.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) canonical = path;
    if (!seen.insert(canonical).second) continue;
    std::error_code vault_ec;
    // A directory that happens to be called vault.json does not count as a vault.
    bool has_vault = fs::exists(vault_folder(path.string()) / "vault.json", vault_ec) &&
                     !fs::is_directory(vault_folder(path.string()) / "vault.json", vault_ec);
    out.push_back(Json{{"kind", kind}, {"label", label}, {"path", path_to_utf8_lossy(path)}, {"hasVault", has_vault}});
  }
  return out;
}

// Looks into a folder without a password: the answer draws on the readable header and the device
// list. The name offered is the configured one, or the default while sync is off.
Result<Json> sync_probe(std::string folder) {
  auto id = load_device_id();
  if (!id) return std::unexpected(id.error());
  auto config = load_sync_config();
  std::string name = config ? config->device_name : default_device_name();
  auto picked = picked_vault(folder);
  if (!picked) return std::unexpected(picked.error());
  fs::path vault = *picked;
  Json out{{"exists", false}, {"created", 0}, {"createdBy", ""}, {"devices", Json::array()}, {"computerName", name}};
  auto header = read_vault_header(vault);
  if (!header) {
    // A folder without a vault is a normal answer here, with "exists" false and the empty values
    // set above. Other header errors are passed on. The string_view makes this compare the text,
    // not the pointers.
    if (std::string_view(header.error().rudi) == "sync.noVault") return out;
    return std::unexpected(header.error());
  }
  out["exists"] = true;
  out["created"] = header->created;
  out["createdBy"] = header->created_by;
  // device_list_json writes its list as the "devices" member of an object, so a temporary object
  // receives it and the list is copied out.
  Json devices = Json::object();
  device_list_json(devices, list_sync_devices(vault, header->key_id, *id));
  out["devices"] = devices["devices"];
  return out;
}

Json sync_defaults() {
  // The same six group names that counted_group hands out; a new group has to be added in both
  // places.
  return Json{{"groups", {"servers", "keys", "secrets", "settings", "themes", "batches"}},
              {"computerName", default_device_name()},
              // False: the vault key is kept until the program ends, then asked again.
              {"keyring", secret_keyring_running()},
              {"machineSettings",
               {"node_path", "batch_folder", "terminal_profile", "terminal_custom_profiles", "font_face", "terminal_font_face",
                "proxy", "packages_source", "large_file_budget_mb"}}};
}

}  // namespace

namespace {
size_t code_points(std::string_view s) {

  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts at
  // its first byte. "pässword" has 9 bytes but gives 8, just enough for password_rule.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
}  // namespace

Result<void> password_rule(std::string_view password) {
  if (code_points(password) < 8) return fail("sync.weak", "the password needs 8 characters or more");
  return {};
}

SecretKept store_vault_key(const App& app, const VaultKey& key) {
  return secret_set(app, kVaultKeyEntry, base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())));
}

Result<void> write_sync_config(const std::optional<SyncConfig>& config) {
  auto path = sync_config_path();
  if (!path) return std::unexpected(path.error());
  if (!config) {
    // On this branch only the lookup of the path can be reported as a failure; the outcome of the
    // removal is not.
    std::error_code ignored;
    fs::remove(*path, ignored);
    return {};
  }
  return write_atomic(*path, sync_config_text(*config));
}

// Goes through the text that the "sync-status" event sends, so that command answers and events
// carry the same members.
Json status_json(const SyncStatus& s) { return Json::parse(sync_status_json(s)); }

SyncStatus current_sync_status(App& app) {
  Sync& s = sync_state(app);
  SyncStatus copy;
  {
    // The lock covers just the copy, so the configuration file is read without holding up a cycle
    // that updates the status.
    std::lock_guard lock(s.status_mutex);
    copy = s.status;
  }
  // An empty state means nothing has been recorded in this run. The derived status is returned but
  // not stored.
  if (!copy.state.empty()) return copy;
  auto config = load_sync_config();
  if (!config) return SyncStatus{"off"};
  SyncStatus derived{"syncing"};
  derived.folder = config->folder;
  derived.device_name = config->device_name;
  derived.groups = config->groups;
  return derived;
}

CommandError vault_error_to_command_error(const VaultError& error) {
  switch (error.kind) {
    case VaultError::Kind::WrongSecret: return command_error("sync.wrongSecret", "wrong password or recovery key");
    case VaultError::Kind::OtherKey: return command_error("sync.otherKey", "sealed with another vault key");
    case VaultError::Kind::Newer: return command_error("sync.newer", "written by a newer Uvo Rudi");
    case VaultError::Kind::Corrupt: break;
  }
  // Corrupt errors carry their own detail, used both as the message and as the detail of the
  // command error.
  return command_error("sync.corrupt", error.detail, error.detail);
}

// Performs the same merge as a fresh cycle, but only counts the result and writes nothing.
// Example: this computer has A and B, and the merge applies a changed A, a new C and a deletion of
// B. That gives one "replaced", one "incoming", one "deleted" and no "localOnly".
Result<Json> compute_sync_preview(const App& app, const std::vector<Record>& incoming) {
  std::vector<std::string> kinds(std::begin(kAllKinds), std::end(kAllKinds));
  auto gathered = gather_local_records(app, kinds);
  if (!gathered) return std::unexpected(gathered.error());
  auto device = load_device_id();
  if (!device) return std::unexpected(device.error());
  std::set<std::string> local, live_incoming;
  for (const auto& item : gathered->items) local.insert(record_key(item.kind, item.id));
  for (const auto& r : incoming)
    if (!r.deleted) live_incoming.insert(record_key(r.kind, r.id));
  // The empty State and the final true match what cycle_steps passes for a fresh run, so the
  // numbers foretell what a join will do.
  MergeResult merged = merge_records(gathered->items, kinds, State{}, incoming, *device, now_ms(), true);
  std::map<std::string, std::map<std::string, uint64_t>> counts{{"incoming", {}}, {"localOnly", {}}, {"replaced", {}}, {"deleted", {}}};
  std::set<std::string> removed;
  for (const auto& r : merged.to_apply) {
    const char* group = counted_group(r.kind);
    if (!group) continue;
    std::string key = record_key(r.kind, r.id);
    if (r.deleted) {
      // A deletion marker that removes one of this computer's records: said, not hidden.
      if (local.contains(key)) {
        ++counts["deleted"][group];
        removed.insert(key);
      }
      // A deletion marker for a record this computer does not have changes nothing here and is not
      // counted.
      continue;
    }
    ++counts[local.contains(key) ? "replaced" : "incoming"][group];
  }
  for (const auto& item : gathered->items) {
    const char* group = counted_group(item.kind);
    std::string key = record_key(item.kind, item.id);
    // A record that is also live in the incoming set is not local only, even when the merge had
    // nothing to apply for it. Such a record appears in no count.
    if (group && !live_incoming.contains(key) && !removed.contains(key)) ++counts["localOnly"][group];
  }
  Json out = Json::object();
  for (const char* member : {"incoming", "localOnly", "replaced", "deleted"}) {
    Json by_group = Json::object();
    // Groups with a count of zero are absent from the answer, while the four outer members are
    // there even when empty.
    for (const auto& [group, n] : counts[member]) by_group[group] = n;
    out[member] = std::move(by_group);
  }
  return out;
}

}  // namespace sync

void bind_sync_commands(CommandTable& table) {
  using namespace sync;
  // The names follow the order of the parameters after App and Sync, which are not named here.
  // Reordering parameters in a command means reordering its names too.
  table.bind("sync_create", command(&sync_create, "folder", "password", "groups", "deviceName"));
  table.bind("sync_unlock", command(&sync_unlock, "folder", "secret", "recovery"));
  table.bind("sync_join", command(&sync_join, "groups", "deviceName"));
  table.bind("sync_status", command(&sync_status));
  table.bind("sync_now", command(&sync_now));
  table.bind("sync_configure", command(&sync_configure, "groups", "deviceName"));
  table.bind("sync_stop", command(&sync_stop));
  table.bind("sync_defaults", command(&sync_defaults));
  table.bind("sync_folders", command(&sync_folders));
  table.bind("sync_probe", command(&sync_probe, "folder"));
  table.bind("sync_reenter", command(&sync_reenter, "secret", "recovery"));
  table.bind("sync_change_password", command(&sync_change_password, "current", "password"));
  table.bind("sync_remove_device", command(&sync_remove_device, "device", "password", "newPassword"));
  table.bind("sync_export", command(&sync_export, "path", "password", "groups"));
  table.bind("sync_import_preview", command(&sync_import_preview, "path", "password"));
  table.bind("sync_import", command(&sync_import, "groups"));
}

}  // namespace uvo
