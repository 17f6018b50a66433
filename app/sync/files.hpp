#pragma once
// The files of settings sync on this computer and in the vault: the configuration
// ("sync.json"), the device identity ("device.json"), the stored vault key, the sync state
// ("state.json"), and the devices folder of the vault with one sealed record file per computer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"
#include "core/sync/merge.hpp"
#include "core/sync/records.hpp"
#include "core/sync/strict_json.hpp"
#include "shell/app.hpp"

namespace uvo::sync {

inline constexpr const char* kVaultFolderName = "Uvo Rudi Sync";
inline constexpr const char* kVaultKeyEntry = "sync/vault-key";
inline constexpr const char* kDeviceExtension = "ucsync";

struct SyncConfig {
  std::string folder;
  std::vector<std::string> groups;
  std::string device_name;
  std::string key_id;

  bool operator==(const SyncConfig&) const = default;
};

struct DeviceStatus {
  std::string id;
  std::string name;
  std::string os;
  std::string app;
  uint64_t seen = 0;
  bool me = false;
  bool stale = false;

  bool operator==(const DeviceStatus&) const = default;
};

// Whole milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();

// The whole file through "<name>.uvo-tmp" beside it (flushed, then renamed, the folder synced);
// the file is created 0600. On failure the target keeps its content.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

std::filesystem::path vault_folder(const std::string& shared_folder);

// Device files: compact JSON; reading is strict (required keys, no repeats, integers in range).
std::string device_file_text(const DeviceFile& file);
std::optional<DeviceFile> read_device_file_text(std::string_view text);
std::optional<DeviceFile> read_device_file_node(const JsonNode& node);

// Each device file of the vault that reads, one at a time (each can be large): the visitor gets
// its path and content, which live only for that call.
void for_each_device_file(const std::filesystem::path& vault,
                          const std::function<void(const std::filesystem::path&, DeviceFile&)>& visit,
                          const std::function<void(const std::filesystem::path&)>& unreadable = {});
std::vector<DeviceStatus> list_sync_devices(const std::filesystem::path& vault, std::string_view key_id, std::string_view me);
void device_list_json(nlohmann::ordered_json& object, const std::vector<DeviceStatus>& devices);
// Every device file that opens with this key; misnamed copies that opened are deleted. A file
// that cannot be read, or that names this key and does not open with it, is left as it is and
// named in `unreadable` (by its device's name, or its file name when not even that reads).
std::vector<Record> read_device_records(const std::filesystem::path& vault, std::string_view key_id, const VaultKey& key,
                                        std::vector<std::string>* unreadable = nullptr);
DeviceInfo this_device_info(std::string id, std::string name);
Result<void> write_device_file(const std::filesystem::path& vault, std::string_view key_id, const VaultKey& key,
                               std::string name, const std::string& device_id, const std::vector<Record>& records);
std::string default_device_name();

// "sync.json" and its reading rules: exactly the four members, no repeats, no other types.
std::string sync_config_text(const SyncConfig& config);
std::optional<SyncConfig> read_sync_config_text(std::string_view text);
Result<std::filesystem::path> sync_config_path();
std::optional<SyncConfig> load_sync_config();

// A device id names a file in the vault: one plain file-name component, short enough that the
// file's name and its temporary name fit a file name.
bool usable_device_id(std::string_view id);
Result<std::string> load_device_id();
std::optional<VaultKey> load_vault_key(const App& app);

Result<std::filesystem::path> sync_state_path();
State read_sync_state();
// Nothing: the file is deleted (a missing file is the usual case).
Result<void> write_sync_state(const std::optional<State>& state);

}  // namespace uvo::sync
