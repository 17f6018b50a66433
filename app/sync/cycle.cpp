/*
 * Carries out one sync cycle and runs the background thread that repeats it. A cycle gathers the
 * local records, merges them with those of the vault's device files, applies the result here, and
 * then writes this computer's device file and the state for the next merge. One mutex lets a
 * single cycle run at a time, and the outcome is recorded in the shared status. The thread sleeps
 * on a condition variable and starts a cycle on a request, on a change in the devices folder or
 * after a set interval. Its clock, waiting and work are passed in as functions, which keeps the
 * loop apart from the App.
 */
#include "app/sync/cycle.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/sync/apply.hpp"
#include "app/sync/gather.hpp"
#include "app/sync/material.hpp"
#include "platform/file_io.hpp"

namespace uvo::sync {

namespace fs = std::filesystem;

namespace {

// Size limits handed to read_regular_file: 1u << 20 is 1,048,576 bytes, and 256u << 20 is
// 268,435,456.
constexpr uint64_t kMostHeaderBytes = 1u << 20;
constexpr uint64_t kMostDeviceFileBytes = 256u << 20;

// Whether this computer's file in the vault already carries these records under this key and
// name, written recently: then rewriting it would change nothing but "seen".
bool device_file_current(const fs::path& vault, const std::string& key_id, const VaultKey& key, const std::string& name,
                         const std::string& device_id, const std::vector<Record>& records, uint64_t now) {
  // Anything that cannot be read, parsed or opened counts as not current, so the answer falls on
  // the side of writing the file again.
  auto text = read_regular_file(vault / "devices" / (device_id + "." + kDeviceExtension), kMostDeviceFileBytes);
  if (!text) return false;
  auto file = read_device_file_text(*text);
  DeviceInfo me = this_device_info(device_id, name);
  if (!file || file->key_id != key_id || file->device.id != me.id || file->device.name != me.name ||
      file->device.os != me.os || file->device.app != me.app)
    return false;
  // The first test also protects the second: the times are unsigned, and a "seen" later than now
  // would wrap to a huge difference. A file older than kDeviceRefreshMs is rewritten even with
  // equal records, to renew "seen".
  if (file->device.seen > now || now - file->device.seen >= kDeviceRefreshMs) return false;
  auto held = open_sealed_records(key, key_id, *file);
  // Compares the opened records instead of the sealed text. Vector equality includes the order, so
  // the same records in another order lead to a rewrite.
  return held && *held == records;
}

}  // namespace

std::string joined_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// Sync must have been put into the app's states before this is called, since the result is
// dereferenced directly.
Sync& sync_state(App& app) { return *app.states().try_get<Sync>(); }

// The two error codes matter to callers: "sync.noVault" for a header that cannot be read,
// "sync.corrupt" for one that cannot be understood. sync_probe treats the first as an ordinary
// answer.
Result<Header> read_vault_header(const fs::path& vault) {
  auto text = read_regular_file(vault / "vault.json", kMostHeaderBytes);
  if (!text) return fail("sync.noVault", "no vault here");
  auto header = read_header_text(*text);
  if (!header) return fail("sync.corrupt", header.error(), header.error());
  return std::move(*header);
}

std::string sync_status_json(const SyncStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["last"] = s.last;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["folder"] = s.folder;
  j["deviceId"] = s.device_id;
  j["deviceName"] = s.device_name;
  j["groups"] = s.groups;
  device_list_json(j, s.devices);
  // The replace handler puts a substitute character where a text is not valid UTF-8, for instance
  // in a folder name. The default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_sync_status(App& app, const SyncStatus& status) {
  app.events().emit(EventTarget::all(), "sync-status", sync_status_json(status));
}

void emit_sync_applied(App& app, const std::set<std::string>& groups) {
  nlohmann::ordered_json j;
  j["groups"] = nlohmann::ordered_json::array();
  for (const auto& g : groups) j["groups"].push_back(g);
  app.events().emit(EventTarget::all(), "sync-applied", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<std::set<std::string>> run_sync_cycle(App& app, bool fresh, const std::optional<std::vector<Record>>& extra,
                                             std::vector<std::string>* held_back) {
  // Waits for a running cycle to end. A caller that already holds this mutex must use
  // run_sync_cycle_held.
  std::unique_lock cycle(sync_state(app).cycle_mutex);
  return run_sync_cycle_held(app, fresh, extra, cycle, held_back);
}

namespace {

// Expects the cycle mutex to be held. The order of the writes matters: records are applied here
// first, then the device file is written, and the state comes last, so a failure on the way leaves
// the earlier state for the next merge.
Result<std::set<std::string>> cycle_steps(App& app, bool fresh, const std::optional<std::vector<Record>>& extra,
                                          std::vector<std::string>* held_back) {
  auto config = load_sync_config();
  if (!config) {
    // Sync being off is a success with no changed groups, not an error.
    update_sync_status(app, [](SyncStatus& st) { st = SyncStatus{"off"}; });
    return std::set<std::string>{};
  }
  auto device_id = load_device_id();
  if (!device_id) return std::unexpected(device_id.error());
  fs::path vault = vault_folder(config->folder);
  auto header = read_vault_header(vault);
  if (!header) return std::unexpected(header.error());

  auto key = load_vault_key(app);
  // Either there is no key here, or the vault now has another key than the one this computer
  // joined with. The devices are still listed, which needs the key id but not the key.
  if (!key || header->key_id != config->key_id) {
    update_sync_status(app, [&](SyncStatus& st) {
      st.state = "locked";
      st.devices = list_sync_devices(vault, header->key_id, *device_id);
    });
    return fail("sync.locked", "the vault key changed: type the password again");
  }
  update_sync_status(app, [](SyncStatus& st) { st.state = "syncing"; });
  // A cycle that fails after saying "syncing" says why, whoever ran it: the status must not
  // stay "syncing" until the next background cycle.
  const auto failed = [&](CommandError error) -> Result<std::set<std::string>> {
    update_sync_status(app, [&](SyncStatus& st) {
      st.state = "error";
      st.error = error.message;
    });
    return std::unexpected(std::move(error));
  };

  std::vector<std::string> kinds = group_kinds(config->groups);
  auto gathered = gather_local_records(app, kinds);
  if (!gathered) return failed(gathered.error());
  std::vector<std::string> unreadable;
  std::vector<Record> incoming = read_device_records(vault, header->key_id, *key, &unreadable);
  // Records given by the caller join those from the device files and go through the same merge.
  if (extra) incoming.insert(incoming.end(), extra->begin(), extra->end());
  State state = fresh ? State{} : read_sync_state();
  uint64_t now = now_ms();
  MergeResult merged =
      merge_records(gathered->items, kinds, state, std::move(incoming), *device_id, now, fresh, gathered->unreadable);

  // Runs before this computer's file and the state are written, because the skipped records it
  // reports still correct the state below.
  auto applied = apply_synced_records(app, *gathered, merged.to_apply);
  if (!applied) return failed(applied.error());
  // A record that was not written here keeps what the state said before: recording it as had
  // would make the next cycle take its absence for a deletion and remove it everywhere.
  for (const auto& skipped : applied->skipped) {
    // Example: the merge recorded X as had, but X could not be written. If the earlier state knew
    // X, that entry returns; if not, X is dropped from the new state.
    if (auto before = state.items.find(skipped); before != state.items.end()) merged.state.items[skipped] = before->second;
    else merged.state.items.erase(skipped);
  }

  if (!device_file_current(vault, header->key_id, *key, config->device_name, *device_id, merged.records, now))
    if (auto w = write_device_file(vault, header->key_id, *key, config->device_name, *device_id, merged.records); !w)
      return failed(w.error());
  // When another attempt is needed, the old state stays on disk so that the next cycle merges from
  // the same starting point. That cycle is scheduled at the end.
  if (!applied->retry)
    if (auto w = write_sync_state(merged.state); !w) return failed(w.error());
  if (!applied->groups.empty()) emit_sync_applied(app, applied->groups);
  // What this cycle could not write; a damaged file holds its group back on every cycle until the
  // user mends it.
  std::vector<std::string> unwritten = applied->unwritten;
  unwritten.insert(unwritten.end(), applied->problems.begin(), applied->problems.end());
  // Copied out before the status update below, which moves the list away.
  if (held_back) *held_back = unwritten;

  update_sync_status(app, [&](SyncStatus& st) {
    st.state = "ok";
    st.last = now_ms();
    st.error.reset();
    // The state can be "ok" with an error text beside it: the cycle finished, but some records or
    // device files were left out.
    std::vector<std::string> problems = std::move(unwritten);
    for (const auto& name : unreadable)
      problems.push_back("the records of \u201c" + name + "\u201d could not be read (its file is damaged; they were left as they are)");
    if (!problems.empty()) st.error = joined_problems(problems);
    st.folder = config->folder;
    st.device_id = *device_id;
    st.device_name = config->device_name;
    st.groups = config->groups;
    st.devices = list_sync_devices(vault, header->key_id, *device_id);
  });
  if (applied->retry) schedule_sync(app);
  return applied->groups;
}

}  // namespace

// The lock parameter is not used in the body; it makes callers show that they hold the cycle
// mutex. Passing an unlocked one would go unnoticed.
Result<std::set<std::string>> run_sync_cycle_held(App& app, bool fresh, const std::optional<std::vector<Record>>& extra,
                                                  const std::unique_lock<std::mutex>& /*cycle*/,
                                                  std::vector<std::string>* held_back) {
  // Also covers failures that cycle_steps returns without touching the status, such as an
  // unreadable vault header.
  auto done = cycle_steps(app, fresh, extra, held_back);
  // Whoever ran the cycle ("Sync now", a join, the background thread), a failure replaces what
  // the status said before: an earlier "ok" must not stand for this cycle. "locked" says itself.
  if (!done && std::strcmp(done.error().rudi, "sync.locked") != 0)
    update_sync_status(app, [&](SyncStatus& st) {
      st.state = "error";
      st.error = done.error().message;
    });
  return done;
}

void schedule_sync(App& app) { schedule_sync_at(sync_state(app), std::chrono::steady_clock::now()); }

void schedule_sync_at(Sync& s, std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(s.wake_mutex);
    // Each request replaces the time set before, so a burst of changes leads to one cycle,
    // kScheduleDelay after the last of them. Requests at 0 ms and 300 ms leave a single run at 300
    // ms plus the delay.
    s.wake_at = now + kScheduleDelay;
  }
  s.wake.notify_all();
}

// The result can be dropped because the cycle has already put its outcome into the status.
void sync_tick(App& app) { (void)run_sync_cycle(app, false, std::nullopt); }

// The latest modification time in the devices folder, compared by sync_loop only for being
// different. Empty when sync is off, the folder cannot be opened, or no entry gave a time.
std::optional<uint64_t> devices_folder_stamp() {
  auto config = load_sync_config();
  if (!config) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(vault_folder(config->folder) / "devices", ec);
  if (ec) return std::nullopt;
  std::optional<uint64_t> latest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code time_ec;
    auto written = it->last_write_time(time_ec);
    if (time_ec) continue;
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
    // Turns nanoseconds into steps of 100 ns and shifts them by a constant. The shift is the same
    // for each file and does not affect which one is latest.
    uint64_t ticks = static_cast<uint64_t>(since / 100 + 116444736000000000LL);
    if (!latest || ticks > *latest) latest = ticks;
  }
  return latest;
}

// Returns when world.running() turns false. The first cycle comes after kFirstCycleDelay, unless
// the stop arrives during that sleep.
void sync_loop(Sync& s, const SyncLoopWorld& world) {
  world.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kFirstCycleDelay));
  if (!world.running()) return;
  world.tick();
  auto previous = world.now();
  auto stamp = world.stamp();
  while (world.running()) {
    bool due = false;
    {
      std::unique_lock lock(s.wake_mutex);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait);
      if (s.wake_at) {
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and make the loop
        // spin until the time came. The clamp turns an overdue time into 0 and caps long ones at
        // kLongestWait, so the folder stamp is still looked at regularly.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.wake_at - world.now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      world.wait(lock, wait);
      // Read again after the wait, since schedule_sync may have set or moved the time while the
      // lock was released.
      due = s.wake_at && world.now() >= *s.wake_at;
    }
    auto fresh_stamp = world.stamp();
    bool changed = fresh_stamp != stamp;
    if (!due && !changed && world.now() - previous < kCycleInterval) continue;
    {
      // Cleared before the cycle, not after it, so a request made while the cycle runs is kept for
      // the next round.
      std::lock_guard lock(s.wake_mutex);
      s.wake_at.reset();
    }
    world.tick();
    previous = world.now();
    // Taken again after the cycle, which may have written this computer's own device file. With
    // the older stamp, that write would look like a change and start another cycle.
    stamp = world.stamp();
  }
}

void sync_thread_main(App& app) {
  Sync& s = sync_state(app);
  SyncLoopWorld world{
      [] { return std::chrono::steady_clock::now(); },
      [&s](std::chrono::milliseconds d) {
        std::unique_lock lock(s.wake_mutex);
        // The condition keeps a schedule request from cutting the first delay short; only a stop
        // ends it early.
        s.wake.wait_for(lock, d, [&s] { return s.stopping; });
      },
      // Checked under the lock the stop is set under, so a stop is never missed here.
      [&s](std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) {
        // Without a condition, any notification ends this wait. That is intended: a schedule
        // request wakes the loop, which finds nothing due yet and waits again for the new time.
        if (!s.stopping) s.wake.wait_for(lock, d);
      },
      [&app] { sync_tick(app); },
      [] { return devices_folder_stamp(); },
      [&s] {
        std::lock_guard lock(s.wake_mutex);
        return !s.stopping;
      },
  };
  sync_loop(s, world);
}

void request_sync_stop(Sync& s) {
  {
    std::lock_guard lock(s.wake_mutex);
    // Set under the mutex the waits use, then announced to wake a sleeping thread. The loop looks
    // at it between cycles, so whoever joins the thread may have to wait for a running cycle to
    // finish.
    s.stopping = true;
  }
  s.wake.notify_all();
}

}  // namespace uvo::sync
