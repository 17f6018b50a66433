#pragma once
// What this computer last had of each synced item (the state, "state.json") and the merge that
// decides which version of an item holds: the last change wins, a tie goes to the greater device
// id, deletions travel as tombstones and expire after 90 days. Pure: the time comes from the caller.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sync/records.hpp"

namespace uvo::sync {

struct LocalItem {
  std::string kind;
  std::string id;
  nlohmann::json data;
};

struct Seen {
  std::string hash;  // empty for a tombstone
  uint64_t updated = 0;
  std::string device;
  bool deleted = false;

  bool operator==(const Seen&) const = default;
};

// Keyed by record key (kind, U+001F, id) in byte order.
struct State {
  std::map<std::string, Seen> items;

  bool operator==(const State&) const = default;
};

inline constexpr uint64_t kTombstoneLifetimeMs = 7'776'000'000;  // 90 days

struct MergeResult {
  std::vector<Record> records;
  std::vector<Record> to_apply;
  State state;
};

// `unreadable`: kinds whose local file exists but could not be read (damaged). Their items are
// missing from `local` without having been deleted: no deletion is made of them, and what the
// state says of them stays until a record replaces it.
MergeResult merge_records(const std::vector<LocalItem>& local, const std::vector<std::string>& kinds, const State& state,
                          std::vector<Record> incoming, std::string_view device, uint64_t now, bool fresh,
                          const std::set<std::string>& unreadable = {});

// The state's file form: compact JSON, entries in key order. Reading gives an empty state for
// anything that is not a valid state.
std::string state_text(const State& state);
State read_state_text(std::string_view text);

}  // namespace uvo::sync
