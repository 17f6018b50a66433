/*
 * Turns a pairing session into stored text and back, seals its events and builds the JSON records
 * about it. A save goes from Saved through write_saved into one entry or several pieces, then is
 * read back and compared; a load checks a digest over the pieces before read_saved parses them.
 * Tickets put saves in order: take_save_ticket numbers a copy of the record, and carry_out drops
 * one that a later ticket for the same window has overtaken. Sealing and key rotation change the
 * Saved in memory and leave storing it to the caller.
 */
#include "core/remote/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/ai/text.hpp"
#include "core/json/dump.hpp"
#include "core/remote/crypto.hpp"
#include "core/sync/strict_json.hpp"

namespace uvo::remote {
namespace {

using Json = nlohmann::ordered_json;
using sync::JsonNode;

constexpr size_t kSavedDepth = 8;

std::optional<std::string> node_text(const JsonNode* node) {
  if (!node || node->kind != JsonNode::Kind::String) return std::nullopt;
  return node->string;
}

// A missing member arrives as nullptr and fails like one of the wrong kind. Negative numbers and
// quoted digits are refused too, since their kind is not Unsigned.
std::optional<uint64_t> node_unsigned(const JsonNode* node, uint64_t most) {
  if (!node || node->kind != JsonNode::Kind::Unsigned || node->unsigned_value > most) return std::nullopt;
  return node->unsigned_value;
}

// The one member `name` (nullptr when missing); `repeated` set when it stands twice.
const JsonNode* single(const JsonNode& object, std::string_view name, bool& repeated) {
  const JsonNode* found = nullptr;
  for (const auto& [key, value] : object.members) {
    if (key != name) continue;
    if (found) repeated = true;
    found = &value;
  }
  return found;
}

std::optional<Device> read_device(const JsonNode& node) {
  const JsonNode* name = nullptr;
  const JsonNode* key = nullptr;
  if (node.kind == JsonNode::Kind::Array) {
    if (node.items.size() != 2) return std::nullopt;
    name = &node.items[0];
    key = &node.items[1];
  } else if (node.kind == JsonNode::Kind::Object) {
    bool repeated = false;
    name = single(node, "name", repeated);
    key = single(node, "public", repeated);
    if (repeated) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto n = node_text(name);
  auto k = node_text(key);
  if (!n || !k) return std::nullopt;
  return Device{std::move(*n), std::move(*k)};
}

// One unreadable device refuses the whole map, and with it the record, instead of silently losing
// a device. An empty object is a valid map without devices.
std::optional<std::map<std::string, Device>> read_devices(const JsonNode* node) {
  if (!node || node->kind != JsonNode::Kind::Object) return std::nullopt;
  std::map<std::string, Device> devices;
  for (const auto& [id, value] : node->members) {
    auto device = read_device(value);
    if (!device) return std::nullopt;
    devices[id] = std::move(*device);  // a repeated id keeps the later entry
  }
  return devices;
}

// The order matters: index i is also the position in the array form, and read_saved picks values
// by number, for example [4] for key_id and [8] for sealed. Moving a name here would make it take
// one member for another.
constexpr const char* kSavedMembers[] = {"hub",         "session_id", "executor_token", "executor_secret", "key_id",
                                         "session_key", "devices",    "expires_at",     "sealed"};

bool is_digit_text(std::string_view piece) {
  size_t i = piece.size() && (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
  if (i == piece.size()) return false;
  for (; i < piece.size(); ++i)
    if (piece[i] < '0' || piece[i] > '9') return false;
  return true;
}

std::optional<int64_t> read_signed(std::string_view piece) {
  if (!is_digit_text(piece)) return std::nullopt;
  bool negative = piece[0] == '-';
  if (piece[0] == '+' || piece[0] == '-') piece.remove_prefix(1);
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : piece) {
    uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, so that `value * 10 + digit` cannot pass the limit. With the
    // limit 9223372036854775807 and value 922337203685477580, digit 7 gives a bound equal to value
    // and passes; digit 8 gives 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? int64_t(0 - value) : int64_t(value);
}

// Empty pieces are kept and there is at least one: "a--b" cut at '-' gives "a", "" and "b", and ""
// gives one empty piece. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(at, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

Json canonical(const Json& value) {
  // nlohmann::json keeps object members in byte order of their keys.
  return Json(nlohmann::json(value));
}

std::string event_text(Json record) { return dump_json(record); }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Continuation bytes count nothing; a lead byte from 0xF0 stands for a character above U+FFFF,
// which takes a surrogate pair. "olá" is 4 bytes and 3 units.
size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Pieces of a stored record, each well inside one credential entry.
constexpr size_t kPieceUnits = 1000;
constexpr size_t kMaxPieces = 64;
constexpr std::string_view kPiecesHead = "pieces ";

// Cuts between characters, so each piece is valid UTF-8 when the text is. 2,500 ASCII characters
// become pieces of 1000, 1000 and 500. A four-byte character met at 999 units moves to the next
// piece, since 999 + 2 passes the limit.
std::vector<std::string> cut_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t weight = length == 4 ? 2 : 1;
    if (units + weight > kPieceUnits) {
      pieces.push_back(std::move(current));
      current.clear();
      units = 0;
    }
    current.append(text.substr(i, length));
    units += weight;
    i += length;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string piece_entry(std::string_view window, size_t index) {
  return saved_entry(window) + "#" + std::to_string(index);
}

// The number of pieces a head names (0 for a record stored whole or none).
size_t piece_count(const std::optional<std::string>& head);

// "pieces N DIGEST" and the N pieces, or the text of the head itself.
std::optional<std::string> read_stored_text(const SecretAccess& store, std::string_view window) {
  auto head = store.get(saved_entry(window));
  if (!head) return std::nullopt;
  if (!head->starts_with(kPiecesHead)) return head;
  auto fields = split(std::string_view(*head).substr(kPiecesHead.size()), ' ');
  if (fields.size() != 2) return std::nullopt;
  auto count = read_signed(fields[0]);
  if (!count || *count < 1 || size_t(*count) > kMaxPieces) return std::nullopt;
  std::string text;
  for (int64_t i = 1; i <= *count; ++i) {
    auto piece = store.get(piece_entry(window, size_t(i)));
    if (!piece) return std::nullopt;
    text += *piece;
  }
  // Pieces and head are separate entries, so an interrupted or partly refused write can leave
  // pieces of two records side by side. The digest covers the joined text and turns such a mixture
  // into no record.
  if (hex_lower(sha256(text)) != fields[1]) return std::nullopt;
  return text;
}

}  // namespace

std::string write_saved(const Saved& saved) {
  Json devices = Json::object();
  for (const auto& [id, device] : saved.devices) devices[id] = Json{{"name", device.name}, {"public", device.public_key}};
  Json out = Json::object();
  out["hub"] = saved.hub;
  out["session_id"] = saved.session_id;
  out["executor_token"] = saved.executor_token;
  out["executor_secret"] = saved.executor_secret;
  out["key_id"] = saved.key_id;
  out["session_key"] = saved.session_key;
  out["devices"] = std::move(devices);
  out["expires_at"] = saved.expires_at;
  out["sealed"] = saved.sealed;
  return dump_json(out);
}

std::optional<Saved> read_saved(std::string_view text) {
  auto root = sync::read_strict_json(text, kSavedDepth);
  if (!root) return std::nullopt;
  // Both forms are first reduced to nine pointers in the order of kSavedMembers, with nullptr for
  // what is missing, and then share one set of checks.
  const JsonNode* values[9] = {};
  if (root->kind == JsonNode::Kind::Array) {
    if (root->items.size() != 9 && root->items.size() != 8) return std::nullopt;
    for (size_t i = 0; i < root->items.size(); ++i) values[i] = &root->items[i];
  } else if (root->kind == JsonNode::Kind::Object) {
    bool repeated = false;
    for (size_t i = 0; i < 9; ++i) values[i] = single(*root, kSavedMembers[i], repeated);
    if (repeated) return std::nullopt;
  } else {
    return std::nullopt;
  }
  Saved saved;
  std::string* texts[] = {&saved.hub, &saved.session_id, &saved.executor_token, &saved.executor_secret};
  for (size_t i = 0; i < 4; ++i) {
    auto t = node_text(values[i]);
    if (!t) return std::nullopt;
    *texts[i] = std::move(*t);
  }
  auto key_id = node_unsigned(values[4], std::numeric_limits<uint32_t>::max());
  auto session_key = node_text(values[5]);
  auto devices = read_devices(values[6]);
  auto expires = node_text(values[7]);
  if (!key_id || !session_key || !devices || !expires) return std::nullopt;
  saved.key_id = uint32_t(*key_id);
  saved.session_key = std::move(*session_key);
  saved.devices = std::move(*devices);
  saved.expires_at = std::move(*expires);
  if (values[8]) {
    auto sealed = node_unsigned(values[8], std::numeric_limits<uint64_t>::max());
    if (!sealed) return std::nullopt;
    saved.sealed = *sealed;
  }
  return saved;
}

std::optional<std::string> decode_session_key(std::string_view text) {
  auto key = base64_decode(text);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::string json_string_field(const Json& value, const char* member) {
  if (!value.is_object()) return {};
  auto it = value.find(member);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<uint64_t> parse_utc_millis(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  text.remove_suffix(1);
  size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = split(text.substr(0, t), '-');
  std::string_view time = text.substr(t + 1);
  // Padded with zeros to three digits and then cut: "5" becomes "500", "05" becomes "050", and
  // "123456" gives 123.
  std::string fraction = "0";
  if (size_t dot = time.find('.'); dot != std::string_view::npos) {
    fraction = std::string(time.substr(dot + 1));
    time = time.substr(0, dot);
  }
  auto clock = split(time, ':');
  if (date.size() < 3 || clock.size() < 3) return std::nullopt;
  int64_t v[6];
  std::string_view pieces[6] = {date[0], date[1], date[2], clock[0], clock[1], clock[2]};
  for (size_t i = 0; i < 6; ++i) {
    auto n = read_signed(pieces[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  while (fraction.size() < 3) fraction.push_back('0');
  auto millis = read_signed(std::string_view(fraction).substr(0, 3));
  if (!millis) return std::nullopt;
  // Overflowing fields are malformed input: the arithmetic wraps instead of trapping.
  auto mul = [](int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); };
  auto add = [](int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); };
  int64_t month = v[1];
  // Counts years from March, which puts the leap day at the end of the year; January and February
  // belong to the year before.
  int64_t y = month < 3 ? add(v[0], -1) : v[0];
  // A 400-year cycle of the Gregorian calendar has 146097 days. Division truncates towards zero,
  // so -399 is added to a negative year to round down: year -1 is in era -1, not 0.
  int64_t era = (y >= 0 ? y : add(y, -399)) / 400;
  int64_t yoe = add(y, -mul(400, era));
  int64_t mp = month >= 3 ? add(month, -3) : add(month, 9);
  // `(153 * mp + 2) / 5` is the number of days from 1 March to the start of month mp: April is 1,
  // giving 155 / 5 = 31, and January is 10, giving 306.
  int64_t doy = add(add(mul(153, mp), 2) / 5, add(v[2], -1));
  int64_t doe = add(add(mul(365, yoe), yoe / 4), add(-(yoe / 100), doy));
  // 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01 the year is 1969, era 4, yoe
  // 369 and doe 135080; 4 * 146097 + 135080 = 719468, so the result is 0.
  int64_t days = add(add(mul(146097, era), doe), -719468);
  int64_t seconds = add(add(add(mul(days, 86400), mul(v[3], 3600)), mul(v[4], 60)), v[5]);
  int64_t result = add(mul(seconds, 1000), *millis);
  if (result < 0) return std::nullopt;
  return uint64_t(result);
}

uint64_t now_unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : uint64_t(ms);
}

std::optional<std::string> normalize_hub(std::string_view hub, std::string* normalized) {
  std::string_view text = trim_unicode_space(hub);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (normalized) *normalized = std::string(text);
  if (!text.starts_with("https://")) return std::nullopt;
  return std::string(text);
}

std::string pair_url(std::string_view hub, std::string_view code) {
  while (!hub.empty() && hub.back() == '/') hub.remove_suffix(1);
  while (hub.ends_with("/remote/v1")) hub.remove_suffix(std::string_view("/remote/v1").size());
  return std::string(hub) + "/remoto#" + std::string(code);
}

// Carries ids, names, times and the pairing code. The executor token and secret, the session key
// and the devices' public keys are in Saved too but are not copied into this record.
Json session_info(const Saved& saved, const std::optional<std::pair<std::string, std::string>>& pair, bool keyring) {
  Json devices = Json::array();
  for (const auto& [id, device] : saved.devices) devices.push_back(Json{{"deviceId", id}, {"name", device.name}});
  Json out = Json::object();
  out["sessionId"] = saved.session_id;
  out["expiresAt"] = saved.expires_at;
  out["pairRudi"] = pair ? Json(pair->first) : Json(nullptr);
  out["pairExpiresAt"] = pair ? Json(pair->second) : Json(nullptr);
  out["devices"] = std::move(devices);
  out["pairUrl"] = pair ? Json(pair_url(saved.hub, pair->first)) : Json(nullptr);
  out["keyring"] = keyring;
  return out;
}

// Changes `saved.sealed` without a lock of its own, so the caller must keep others away from the
// record during the call.
std::optional<std::string> seal_executor_event(Saved& saved, const Json& event) {
  auto key = decode_session_key(saved.session_key);
  if (!key) return std::nullopt;
  std::string nonce = random_bytes(12);
  auto sealed = aes_gcm_seal(*key, nonce, dump_json(event), event_aad(saved.session_id, saved.key_id));
  wipe(*key);
  if (!sealed) return std::nullopt;
  saved.sealed += 1;
  Json envelope = Json::object();
  envelope["body"] = base64_encode(*sealed);
  envelope["device"] = kExecutorWord;
  envelope["key_id"] = saved.key_id;
  envelope["kind"] = kEventWord;
  envelope["nonce"] = base64_encode(nonce);
  envelope["session"] = saved.session_id;
  envelope["v"] = 1;
  return dump_json(envelope);
}

std::string send_hub_control(const Json& body) {
  Json message = Json::object();
  message["body"] = canonical(body);
  message["kind"] = "control";
  message["v"] = 1;
  return dump_json(message);
}

std::string status_event(std::string_view state, const std::optional<std::string>& message) {
  return event_text(Json{{"kind", "status"}, {"state", state}, {"message", optional_text(message)}});
}

std::string device_request_event(std::string_view request_id, std::string_view device_id,
                                 std::string_view device_name, std::string_view code,
                                 const std::optional<std::string>& ip, const std::optional<std::string>& user_agent) {
  return event_text(Json{{"kind", "deviceRequest"},
                         {"requestId", request_id},
                         {"deviceId", device_id},
                         {"deviceName", device_name},
                         {"rudi", code},
                         {"ip", optional_text(ip)},
                         {"userAgent", optional_text(user_agent)}});
}

std::string device_joined_event(std::string_view device_id, std::string_view device_name) {
  return event_text(Json{{"kind", "deviceJoined"}, {"deviceId", device_id}, {"deviceName", device_name}});
}

std::string device_left_event(std::string_view device_id) {
  return event_text(Json{{"kind", "deviceLeft"}, {"deviceId", device_id}});
}

std::string request_event(std::string_view device_id, std::string_view device_name, const Json& body) {
  return event_text(
      Json{{"kind", "request"}, {"deviceId", device_id}, {"deviceName", device_name}, {"body", canonical(body)}});
}

std::string hub_error_event(std::string_view code, std::string_view message) {
  return event_text(Json{{"kind", "hubError"}, {"rudi", code}, {"message", message}});
}

void EventSink::replace(Send send, const std::vector<std::string>& replay) {
  // Under the lock, so that no later record overtakes what the new channel is told first.
  std::lock_guard lock(mutex_);
  send_ = std::move(send);
  if (!send_) return;
  if (!last_status_.empty()) send_(last_status_);
  for (const auto& text : replay) send_(text);
}

// Without a channel the record is dropped; just the status is remembered, by send_status. `send_`
// runs with the mutex held, so records reach it one at a time.
void EventSink::send(std::string json_text) {
  std::lock_guard lock(mutex_);
  if (send_) send_(std::move(json_text));
}

void EventSink::send_status(std::string json_text) {
  std::lock_guard lock(mutex_);
  last_status_ = json_text;
  if (send_) send_(std::move(json_text));
}

std::vector<std::string> session_replay(const LiveSession& session) {
  std::vector<std::string> out;
  for (const auto& [id, name] : session.joined) out.push_back(device_joined_event(id, name));
  // Pointers into `session.pending`, sorted by arrival because the container is keyed by id; the
  // session must not change until the texts are copied out.
  std::vector<const PendingDevice*> waiting;
  for (const auto& [id, pending] : session.pending) waiting.push_back(&pending);
  std::sort(waiting.begin(), waiting.end(), [](auto* a, auto* b) { return a->arrived < b->arrived; });
  for (const PendingDevice* pending : waiting) out.push_back(pending->event);
  return out;
}

void LinkState::notify() {
  // Called under the lock, so that the task's clearing of `wake` at its end is final.
  std::lock_guard lock(mutex);
  if (wake) wake();
}

HubLink::~HubLink() { close(); }

// A link without state has nothing to close, and closing twice just sets the flag again. Messages
// already queued are left in `outbound`.
void HubLink::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->notify();
}

// True means queued, not delivered; false means that one of the two ends is gone and the message
// was dropped. Unlike close, it needs a link with state.
bool HubLink::queue(std::string message) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->sender_gone) return false;
    state_->outbound.push_back(std::move(message));
  }
  state_->notify();
  return true;
}

void HubLink::raise_stop() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_raised = true;
  }
  state_->notify();
}

// The stored number is the time at which an entry runs out, and at exactly `now` it goes. With now
// = 1000, an entry of 1000 is erased and one of 1001 stays.
void prune_seen(std::unordered_map<std::string, uint64_t>& seen, uint64_t now) {
  std::erase_if(seen, [now](const auto& entry) { return entry.second <= now; });
}

// Makes a new key and wraps it for the devices in `saved.devices`; one whose public key cannot be
// used is skipped and the rest go on. To shut a device out, the caller erases it from that map
// first.
void rotate_session_key(LiveSession& session) {
  Saved& saved = session.saved;
  auto secret = base64_decode(saved.executor_secret);
  // Checked before anything changes: without a usable secret the session keeps its old key and
  // nothing is sent.
  if (!secret || !executor_public_key(*secret)) {
    if (secret) wipe(*secret);
    return;
  }
  std::string key = random_bytes(32);
  uint32_t key_id = saved.key_id + 1;  // wraps modulo 2^32
  Json wrapped = Json::object();
  for (const auto& [id, device] : saved.devices) {
    auto point = base64_decode(device.public_key);
    if (!point) continue;
    auto wrap = seal_for_device(*secret, *point, saved.session_id, id, key_id, key);
    if (!wrap) continue;
    wrapped[id] = Json{{"ciphertext", wrap->second}, {"nonce", wrap->first}};
  }
  // Id, key and counter change together: the id is part of the associated data, and `sealed`
  // counts events under the current key.
  saved.key_id = key_id;
  saved.session_key = base64_encode(key);
  saved.sealed = 0;
  session.link.queue(send_hub_control(Json{{"key_id", key_id}, {"type", "rekey"}, {"wrapped", std::move(wrapped)}}));
  wipe(key);
  wipe(*secret);
}

std::string saved_entry(std::string_view window) { return "remote/" + std::string(window); }

SecretKept save_remote_session(const SecretAccess& store, std::string_view window, const Saved& saved) {
  std::string text = write_saved(saved);
  std::string head = saved_entry(window);
  // Read before the head is overwritten, as the old count is recorded nowhere else and is needed
  // to remove surplus pieces.
  size_t before = piece_count(store.get(head));
  size_t now = 0;
  SecretKept kept = SecretKept::Keyring;
  // Keeps the weakest answer: Keyring falls to Session, either falls to Not, and nothing climbs
  // back. One piece held for the session makes the whole record last just as long.
  auto set = [&](const std::string& entry, const std::string& value) {
    SecretKept one = store.set(entry, value);
    if (one == SecretKept::Not || (one == SecretKept::Session && kept == SecretKept::Keyring)) kept = one;
  };
  if (utf16_units(text) <= kPieceUnits) {
    set(head, text);
  } else {
    auto pieces = cut_pieces(text);
    if (pieces.size() > kMaxPieces) {
      // The older record goes as well: left in place, it could bring back a device that was
      // revoked since.
      delete_remote_session(store, window);
      return SecretKept::Not;
    }
    // Pieces first, head last. Until the new head is written, an old head that names pieces
    // carries a digest that does not match a mixture of old and new ones, so a half-finished write
    // does not load.
    for (size_t i = 0; i < pieces.size(); ++i) set(piece_entry(window, i + 1), pieces[i]);
    set(head, std::string(kPiecesHead) + std::to_string(pieces.size()) + " " + hex_lower(sha256(text)));
    now = pieces.size();
  }
  for (size_t i = now + 1; i <= before; ++i) store.remove(piece_entry(window, i));  // left over from a longer record
  // What does not read back as this record must not stay behind.
  auto back = read_stored_text(store, window);
  if (kept == SecretKept::Not || !back || *back != text) {
    delete_remote_session(store, window);
    return SecretKept::Not;
  }
  return kept;
}

// Number and record are taken in one step, so the caller must do this while it still holds the
// lock under which the record was changed; otherwise the numbers could disagree with the order of
// the changes.
SaveTicket take_save_ticket(RemoteTable& table, std::string_view window, std::optional<Saved> saved) {
  return SaveTicket{std::string(window), std::move(saved), ++table.tickets};
}

std::optional<SecretKept> carry_out(RemoteTable& table, const SecretAccess& store, const SaveTicket& ticket) {
  // Held through the write, so that the comparison of numbers and the store access cannot be
  // interleaved with another ticket's.
  std::lock_guard lock(table.store_mutex);
  uint64_t& last = table.stored[ticket.window];
  if (ticket.number <= last) return std::nullopt;
  // Marked before writing and whatever the outcome: after a failed save an older ticket is still
  // refused.
  last = ticket.number;
  if (!ticket.saved) {
    delete_remote_session(store, ticket.window);
    return SecretKept::Not;
  }
  return save_remote_session(store, ticket.window, *ticket.saved);
}

std::optional<Saved> load_remote_session(const SecretAccess& store, std::string_view window) {
  auto text = read_stored_text(store, window);
  if (!text) return std::nullopt;
  return read_saved(*text);
}

namespace {

// More lenient than read_stored_text: a head with a bad or missing digest still yields its count,
// so the pieces of a damaged record can be removed.
size_t piece_count(const std::optional<std::string>& head) {
  if (!head || !head->starts_with(kPiecesHead)) return 0;
  auto fields = split(std::string_view(*head).substr(kPiecesHead.size()), ' ');
  auto count = fields.empty() ? std::nullopt : read_signed(fields[0]);
  return count && *count >= 1 && size_t(*count) <= kMaxPieces ? size_t(*count) : 0;
}

}  // namespace

void delete_remote_session(const SecretAccess& store, std::string_view window) {
  // The count must be read first, since removing the head takes it away. Once the head is gone the
  // remaining pieces no longer load, even if the removal stops halfway.
  size_t count = piece_count(store.get(saved_entry(window)));
  store.remove(saved_entry(window));
  for (size_t i = 1; i <= count; ++i) store.remove(piece_entry(window, i));
}

}  // namespace uvo::remote
