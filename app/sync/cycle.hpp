#pragma once
// The sync cycle (gather, read every device file, merge, apply, write this computer's file and
// state) and the background loop that runs it: shortly after start, on request, when another
// computer wrote into the vault, and at the latest every three minutes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/state/sync.hpp"
#include "core/error/command_error.hpp"
#include "core/sync/vault.hpp"
#include "shell/app.hpp"

namespace uvo::sync {

inline constexpr auto kScheduleDelay = std::chrono::seconds(4);
inline constexpr auto kFirstCycleDelay = std::chrono::seconds(3);
inline constexpr auto kLongestWait = std::chrono::seconds(30);
inline constexpr auto kCycleInterval = std::chrono::seconds(180);
// An unchanged device file is rewritten only this often, so that two computers online together
// do not set off each other's cycles for ever, while "seen" still moves.
inline constexpr uint64_t kDeviceRefreshMs = 3'600'000;

Sync& sync_state(App& app);

Result<Header> read_vault_header(const std::filesystem::path& vault);

// The groups written here. `held_back`, when given, receives one line for each group or record
// that a local file kept from being written (the lines the status shows), so that a caller who
// brought records of its own (an import) can say which of them did not arrive and why.
Result<std::set<std::string>> run_sync_cycle(App& app, bool fresh, const std::optional<std::vector<Record>>& extra,
                                             std::vector<std::string>* held_back = nullptr);
// The same cycle for a caller that holds the cycle lock already (`cycle` owns Sync::cycle_mutex),
// so that it can keep other cycles out of the steps it runs between two cycles of its own.
Result<std::set<std::string>> run_sync_cycle_held(App& app, bool fresh, const std::optional<std::vector<Record>>& extra,
                                                  const std::unique_lock<std::mutex>& cycle,
                                                  std::vector<std::string>* held_back = nullptr);

// The records that applying left out, as one line for the status or an error.
std::string joined_problems(const std::vector<std::string>& problems);

std::string sync_status_json(const SyncStatus& status);
void emit_sync_status(App& app, const SyncStatus& status);
void emit_sync_applied(App& app, const std::set<std::string>& groups);
// Changes the status under its lock and sends the copy after releasing it.
template <class F>
void update_sync_status(App& app, F change) {
  Sync& s = sync_state(app);
  SyncStatus copy;
  {
    std::lock_guard lock(s.status_mutex);
    change(s.status);
    copy = s.status;
  }
  emit_sync_status(app, copy);
}

void schedule_sync(App& app);
// What schedule_sync does, with the monotonic time given.
void schedule_sync_at(Sync& s, std::chrono::steady_clock::time_point now);
void sync_tick(App& app);
std::optional<uint64_t> devices_folder_stamp();

// What the background loop takes from outside: the clock, its sleep and the wait on the wake
// condition variable, the cycle and the devices-folder stamp. Tests give their own clock, so the
// schedule is checked without real waiting.
struct SyncLoopWorld {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called with the wake lock held; it may release it while waiting, as a condition variable does.
  std::function<void(std::unique_lock<std::mutex>&, std::chrono::milliseconds)> wait;
  std::function<void()> tick;
  std::function<std::optional<uint64_t>()> stamp;
  // Checked before each wait; the background thread's answer is true until the program ends.
  std::function<bool()> running;
};
void sync_loop(Sync& s, const SyncLoopWorld& world);
// The body of the background sync thread; returns once `stopping` is set, after the cycle that
// runs at that moment.
void sync_thread_main(App& app);
// Sets `stopping` and wakes the loop.
void request_sync_stop(Sync& s);

}  // namespace uvo::sync
