/*
 * Settles, item by item, which version holds among this computer's items, the deletions its state
 * implies and the records that came in. Candidates from these three sources are gathered in that
 * order, one winner is picked for each record key, and the winners become the merged records, the
 * changes to apply here and the next state. The state is written as text and read back between
 * merges; it lets the next merge tell an edited or deleted item from an untouched one.
 */
#include "core/sync/merge.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/sync/strict_json.hpp"

namespace uvo::sync {

namespace {

bool synced(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Greater time wins; on a tie the greater device id; on equal both the earlier candidate stays.
bool beats(const Record& candidate, const Record& winner) {
  if (candidate.updated != winner.updated) return candidate.updated > winner.updated;
  return candidate.device > winner.device;
}

// A local version stamped 1 by a join or an import counts as older than any other computer's
// copy, so it also loses a tie of the stamps, which the device ids would otherwise decide: an
// export taken right after a join carries that same stamp 1.
struct Winner {
  Record record;
  bool yields = false;
};

// With `yields` set, a tie of stamps goes to the other device whatever the ids say: a local "b" at
// stamp 1 falls to an incoming "a" at 1, which beats() alone would refuse. The same device's own
// record coming back does not replace it.
bool replaces(const Record& candidate, const Winner& winner) {
  if (winner.yields && candidate.updated == winner.record.updated && candidate.device != winner.record.device)
    return true;
  return beats(candidate, winner.record);
}

constexpr size_t kStateDepth = 64;

// Goes through the canonical writer, so the text comes out quoted as well as escaped.
void escape(std::string& out, std::string_view s) { out += canonical_json(nlohmann::json(std::string(s))); }

}  // namespace

MergeResult merge_records(const std::vector<LocalItem>& local, const std::vector<std::string>& kinds, const State& state,
                          std::vector<Record> incoming, std::string_view device, uint64_t now, bool fresh,
                          const std::set<std::string>& unreadable) {
  std::vector<Record> candidates;
  // Runs parallel to `candidates`, entry for entry; the resize below fills in false for tombstones
  // and incoming records.
  std::vector<bool> yields;
  std::unordered_map<std::string, std::string> local_hash;
  if (!kinds.empty()) {
    for (const auto& item : local) {
      if (!synced(kinds, item.kind)) continue;
      std::string key = record_key(item.kind, item.id);
      std::string hash = record_hash(item.data);
      Record r{item.kind, item.id, fresh ? 1 : now, std::string(device), false, item.data};
      auto seen = state.items.find(key);
      // Unchanged content keeps its old stamp and device, so an untouched item does not pass for a
      // new edit. An item that is back after its deletion does not match and is stamped anew.
      if (seen != state.items.end() && !seen->second.deleted && seen->second.hash == hash) {
        r.updated = seen->second.updated;
        r.device = seen->second.device;
      }
      local_hash[key] = std::move(hash);
      yields.push_back(fresh && r.updated == 1 && r.device == device);
      candidates.push_back(std::move(r));
    }
    for (const auto& [key, seen] : state.items) {
      auto [kind, id] = split_record_key(key);
      // A key in the state without a local item means a deletion, except in an unreadable kind,
      // where absence proves nothing.
      if (!synced(kinds, kind) || local_hash.contains(key) || unreadable.contains(kind)) continue;
      Record tomb{std::move(kind), std::move(id), now, std::string(device), true, nullptr};
      // An older deletion keeps its first stamp; with a new one at each merge it would never
      // expire.
      if (seen.deleted) {
        tomb.updated = seen.updated;
        tomb.device = seen.device;
      }
      candidates.push_back(std::move(tomb));
    }
  }
  for (auto& r : incoming) candidates.push_back(std::move(r));
  yields.resize(candidates.size(), false);

  std::map<std::string, Winner> winners;
  for (size_t i = 0; i < candidates.size(); ++i) {
    Record& c = candidates[i];
    std::string key = record_key(c.kind, c.id);
    auto at = winners.find(key);
    if (at == winners.end()) winners.emplace(std::move(key), Winner{std::move(c), yields[i]});
    else if (replaces(c, at->second)) at->second = Winner{std::move(c), false};
  }

  MergeResult out;
  for (auto& [key, winner] : winners) {
    Record& w = winner.record;
    // A stamp ahead of `now` counts as age 0, since the unsigned subtraction would wrap to a huge
    // age.
    uint64_t age = w.updated > now ? 0 : now - w.updated;
    if (w.deleted && age > kTombstoneLifetimeMs) continue;
    if (!kinds.empty() && synced(kinds, w.kind)) {
      std::string hash = w.deleted ? std::string() : record_hash(w.data);
      auto here = local_hash.find(key);
      // A deletion is applied only where the item exists, a live version only where it is missing
      // or its hash differs.
      bool apply = w.deleted ? here != local_hash.end() : here == local_hash.end() || here->second != hash;
      if (apply) out.to_apply.push_back(w);
      out.state.items[key] = Seen{std::move(hash), w.updated, w.device, w.deleted};
    }
    out.records.push_back(std::move(w));
  }
  for (const auto& [key, seen] : state.items)
    if (unreadable.contains(split_record_key(key).first) && !out.state.items.contains(key)) out.state.items[key] = seen;
  return out;
}

std::string state_text(const State& state) {
  std::string out = "{\"items\":{";
  bool first = true;
  for (const auto& [key, seen] : state.items) {
    if (!first) out += ',';
    first = false;
    escape(out, key);
    out += ":{\"hash\":";
    escape(out, seen.hash);
    out += ",\"updated\":" + std::to_string(seen.updated) + ",\"device\":";
    escape(out, seen.device);
    if (seen.deleted) out += ",\"deleted\":true";
    out += '}';
  }
  out += "}}";
  return out;
}

// One bad entry gives up the whole state. A merge with the empty state stamps the local items of
// synced kinds anew and infers no deletions.
State read_state_text(std::string_view text) {
  auto doc = read_strict_json(text, kStateDepth);
  if (!doc || doc->kind != JsonNode::Kind::Object) return {};
  auto items = doc->all("items");
  if (items.size() != 1 || items[0]->kind != JsonNode::Kind::Object) return {};
  State state;
  for (const auto& [key, entry] : items[0]->members) {
    if (entry.kind != JsonNode::Kind::Object) return {};
    auto hash = entry.all("hash");
    auto updated = entry.all("updated");
    auto device = entry.all("device");
    auto deleted = entry.all("deleted");
    if (hash.size() != 1 || updated.size() != 1 || device.size() != 1 || deleted.size() > 1) return {};
    if (hash[0]->kind != JsonNode::Kind::String || updated[0]->kind != JsonNode::Kind::Unsigned ||
        device[0]->kind != JsonNode::Kind::String || (!deleted.empty() && deleted[0]->kind != JsonNode::Kind::Boolean))
      return {};
    // A record key given twice: the later entry stands.
    state.items[key] = Seen{hash[0]->string, updated[0]->unsigned_value, device[0]->string, !deleted.empty() && deleted[0]->boolean};
  }
  return state;
}

}  // namespace uvo::sync
