/*
 * Keeps a JSON file that maps key fingerprints to the connections where each key is installed.
 * Reading goes from text to parsed JSON to KeyPlaces, and one bad entry fails the whole file. An
 * update holds a process-wide lock while it reads the file, changes one list in memory and writes
 * everything back through a temporary file. Plain readers take no lock.
 */
#include "core/ssh/key_places.hpp"

#include <mutex>
#include <set>

#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "platform/atomic_write.hpp"
#include "platform/file_io.hpp"

namespace uvo {
namespace {

constexpr uint64_t kMaxBytes = 16ull << 20;

// Updates are serialised, so a check and an installation at the same moment do not lose places.
std::mutex& update_lock() {
  static std::mutex m;
  return m;
}

// A member name repeated in one object.
bool has_duplicate_member(std::string_view text) {
  // One set of names for each object still open, so the same name in two sibling objects is fine:
  // {"a":{"x":1},"b":{"x":2}} passes, {"a":1,"a":2} does not. A parsed object holds a name once,
  // so the repeat has to be caught during parsing.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  try {
    nlohmann::json ignored = nlohmann::json::parse(text, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& v) {
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) seen.emplace_back();
      else if (event == E::object_end && !seen.empty()) seen.pop_back();
      else if (event == E::key && !seen.empty() && !seen.back().insert(v.get<std::string>()).second)
        duplicate = true;
      return true;
    });
    (void)ignored;
  } catch (const nlohmann::json::exception&) {
    return true;
  }
  return duplicate;
}

Json to_json(const KeyPlaces& places) {
  Json out = Json::object();
  for (const auto& [fp, list] : places) {
    Json arr = Json::array();
    for (const auto& p : list)
      arr.push_back(Json{{"connection", p.connection}, {"host", p.host}, {"user", p.user},
                         {"since", p.since}, {"checked", p.checked}});
    out[fp] = std::move(arr);
  }
  return out;
}

}  // namespace

std::expected<KeyPlaces, std::string> read_key_places(const std::filesystem::path& file) {
  std::error_code ec;
  // Only a file known to be absent counts as empty. When the check itself fails, the read below is
  // still tried and gives the reason.
  if (!std::filesystem::exists(file, ec) && !ec) return KeyPlaces{};
  auto text = read_regular_file(file, kMaxBytes);
  if (!text) return std::unexpected(text.error().text());
  auto parsed = parse_json(*text);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (!parsed->is_object()) return std::unexpected("not an object");
  if (has_duplicate_member(*text)) return std::unexpected("a member is given twice");
  KeyPlaces out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_array()) return std::unexpected("not a list of places");
    auto& list = out[it.key()];
    for (const Json& item : it.value()) {
      if (!item.is_object()) return std::unexpected("not a place");
      KeyPlace p;
      JsonFields f(item, "struct KeyPlace");
      f.required("connection", p.connection);
      // Optionals let these four be absent, while connection must be there. Absent ones become ""
      // or 0 below.
      std::optional<std::string> host, user;
      std::optional<uint64_t> since, checked;
      f.required("host", host).required("user", user).required("since", since).required("checked", checked);
      auto done = f.finish(std::move(p));
      if (!done) return std::unexpected(done.error());
      done->host = host.value_or("");
      done->user = user.value_or("");
      done->since = since.value_or(0);
      done->checked = checked.value_or(0);
      list.push_back(std::move(*done));
    }
  }
  return out;
}

KeyPlaces load_key_places(const std::filesystem::path& file) {
  auto read = read_key_places(file);
  return read ? std::move(*read) : KeyPlaces{};
}

std::string key_places_text(const KeyPlaces& places) {
  if (places.empty()) return "{}";
  // Bytes that are not UTF-8 come out as the replacement character; the default handler would
  // throw.
  return to_json(places).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string key_places_compact(const KeyPlaces& places) {
  return to_json(places).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void record_key_place(const std::filesystem::path& file, const std::string& fingerprint,
                      const std::optional<KeyPlace>& place, const std::string& connection) {
  std::lock_guard lock(update_lock());
  auto read = read_key_places(file);
  if (!read) return;
  KeyPlaces places = std::move(*read);
  // Creates an empty list for an unknown fingerprint, even when the call is a removal; the
  // erase_if below drops it again before the write.
  auto& list = places[fingerprint];
  auto found = std::find_if(list.begin(), list.end(), [&](const KeyPlace& p) { return p.connection == connection; });
  if (place && found != list.end()) {
    KeyPlace merged = *place;
    if (place->host.empty()) {
      merged.host = found->host;
      merged.user = found->user;
    }
    // The earlier time stays: stored 100 and given 200 keeps 100. A 0 on either side wins the
    // minimum and is then raised to 1.
    merged.since = std::min(found->since, place->since);
    if (merged.since == 0) merged.since = 1;
    merged.checked = place->checked;
    *found = std::move(merged);
  } else if (place) {
    list.push_back(*place);
  } else if (found != list.end()) {
    list.erase(found);
  }
  std::erase_if(places, [](const auto& entry) { return entry.second.empty(); });
  // key-places.json gets key-places.json.tmp beside it, in the same directory, so a rename stays
  // within one file system.
  std::filesystem::path temp = file;
  temp.replace_extension("json.tmp");
  (void)write_file_atomically(file, key_places_text(places), temp);
}

}  // namespace uvo
