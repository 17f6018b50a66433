#pragma once
// State object Sync: the sync status, the background loop's schedule, a vault waiting to be stored, an opened export file.
// The cycle lock orders cycles; lock order: cycle before status, cycle before wake; the status
// and wake locks are never held together.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/sync/files.hpp"
#include "core/sync/vault.hpp"

namespace uvo {

struct SyncStatus {
  std::string state;  // "off", "locked", "syncing", "ok", "error"; empty before the first cycle
  uint64_t last = 0;
  std::optional<std::string> error;
  std::string folder;
  std::string device_id;
  std::string device_name;
  std::vector<std::string> groups;
  std::vector<sync::DeviceStatus> devices;
};

// A vault opened by its password or recovery key, waiting for the user to join it.
struct PendingVault {
  std::string folder;
  sync::Header header;
  sync::VaultKey key{};
};

// An export file opened with its password, waiting for the user to import it.
struct PendingImport {
  std::vector<sync::Record> records;
};

struct Sync {
  std::mutex cycle_mutex;

  std::mutex status_mutex;
  SyncStatus status;

  std::mutex pending_mutex;
  std::optional<PendingVault> pending_vault;
  std::optional<PendingImport> pending_import;

  std::mutex wake_mutex;
  std::condition_variable wake;
  std::optional<std::chrono::steady_clock::time_point> wake_at;
  bool stopping = false;  // the program ends: the background loop leaves after its cycle
};

}  // namespace uvo
