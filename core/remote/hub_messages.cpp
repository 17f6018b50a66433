/*
 * Turns one text frame from the hub into changes of a window's live session, events for the front
 * end and, sometimes, a reply. handle_hub_text sorts frames: pings are answered at once, control
 * bodies go to handle_control and sealed requests to handle_request. Both handlers hold the
 * table's mutex throughout, since they work on references into the session map. Frames that cannot
 * be used are dropped without a reply.
 */
#include "core/remote/hub_messages.hpp"

#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/remote/crypto.hpp"

namespace uvo::remote {
namespace {

using Json = nlohmann::ordered_json;

// The furthest ahead an expiry may lie, which also bounds how long an accepted id must be
// remembered against replay.
constexpr uint64_t kMaxRequestAheadMs = 90'000;

std::optional<std::string> optional_field(const Json& body, const char* member) {
  auto it = body.find(member);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A hub (or a device flooding it) cannot make the waiting requests grow without end: the
// oldest ones go, the user still sees the newest.
void drop_oldest_pending(LiveSession& session) {
  // The map is ordered by request id, not by age, so the lowest arrival number is searched for.
  // begin() is valid here because the size is above the limit.
  while (session.pending.size() > kMaxPendingDevices) {
    auto oldest = session.pending.begin();
    for (auto it = session.pending.begin(); it != session.pending.end(); ++it)
      if (it->second.arrived < oldest->second.arrived) oldest = it;
    session.pending.erase(oldest);
  }
}

void handle_control(const SecretAccess& store, std::string_view window, RemoteTable& remote, const Json& body) {
  std::lock_guard lock(remote.mutex);
  auto it = remote.sessions.find(std::string(window));
  if (it == remote.sessions.end()) return;
  LiveSession& session = it->second;
  if (!body.is_object()) return;
  auto type_it = body.find("type");
  if (type_it == body.end() || !type_it->is_string()) return;
  const std::string& type = type_it->get_ref<const std::string&>();
  auto text = [&](const char* member) { return json_string_field(body, member); };
  // A copy of the shared pointer, because session_closed erases the session and still sends its
  // last event.
  auto events = session.events;
  if (type == "error") {
    events->send(hub_error_event(text("rudi"), text("message")));
  } else if (type == "device_joined") {
    session.joined[text("device_id")] = text("device_name");
    events->send(device_joined_event(text("device_id"), text("device_name")));
  } else if (type == "device_left" || type == "device_revoked") {
    // Only presence changes, even on device_revoked: the paired devices in session.saved stay.
    session.joined.erase(text("device_id"));
    events->send(device_left_event(text("device_id")));
  } else if (type == "device_request") {
    auto jwk = body.find("device_public_key");
    if (jwk == body.end()) return;
    auto device_key = parse_device_jwk(*jwk);
    // The key is checked before anything is stored, so a bad one leaves no pending entry and
    // raises no event.
    if (!device_key) return;
    std::string secret = base64_decode(session.saved.executor_secret).value_or("");
    auto executor_public = executor_public_key(secret);
    wipe(secret);
    if (!executor_public) return;
    std::string request_id = text("request_id");
    std::string device_id = text("device_id");
    std::string device_name = text("device_name");
    // The code is computed here from both keys, not read from the message. If the hub swapped the
    // device's key, the digits on the two screens would differ.
    std::string code = pairing_rudi(*executor_public, *device_key);
    std::string event = device_request_event(request_id, device_id, device_name, code, optional_field(body, "ip"),
                                             optional_field(body, "user_agent"));
    // A repeated request id replaces its entry and takes a new arrival number, so it counts as the
    // newest. The entry keeps its own copy of the event, which is moved into the sink below.
    session.pending[request_id] = PendingDevice{device_id, device_name, *device_key, event, ++session.requests_arrived};
    drop_oldest_pending(session);
    events->send(std::move(event));
  } else if (type == "session_closed") {
    // All under the lock: a start for the window waits until the record is gone, so it cannot
    // save a new session that this deletion would then remove.
    session.link.raise_stop();
    // From here on session and it are dangling, which is why the stop is raised before and the
    // event goes through the copied pointer.
    remote.sessions.erase(it);  // drops the link: the task's queue and signal close
    delete_remote_session(store, window);
    events->send_status(status_event("closed", std::nullopt));
  }
}

// An accepted request and a dropped one both return nothing; the text returned is only ever a
// sealed refusal. A sender that is not paired, names another key number or fails the tag gets
// silence, so refusals go only to a holder of the session key.
std::optional<std::string> handle_request(const SecretAccess& store, std::string_view window, RemoteTable& remote,
                                          const Json& message) {
  std::lock_guard lock(remote.mutex);
  auto it = remote.sessions.find(std::string(window));
  if (it == remote.sessions.end()) return std::nullopt;
  LiveSession& session = it->second;
  Saved& saved = session.saved;
  std::string device = json_string_field(message, "device");
  auto paired = saved.devices.find(device);
  if (paired == saved.devices.end()) return std::nullopt;
  auto key_id = message.find("key_id");
  // Compared at 64 bits: cut to 32 bits, 4294967301 would pass for key 5.
  if (key_id == message.end() || !key_id->is_number_unsigned() || key_id->get<uint64_t>() != saved.key_id)
    return std::nullopt;
  auto key = decode_session_key(saved.session_key);
  if (!key) return std::nullopt;
  auto plaintext = open_sealed_request(*key, saved.session_id, device, saved.key_id,
                                       json_string_field(message, "nonce"), json_string_field(message, "body"));
  // Wiped before the result is looked at, so the early returns below leave no decoded key behind.
  wipe(*key);
  if (!plaintext) return std::nullopt;
  auto request = parse_json(*plaintext);
  if (!request) return std::nullopt;
  uint64_t now = now_unix_millis();
  prune_seen(session.seen, now);
  std::string id = json_string_field(*request, "id");
  const char* refusal = nullptr;
  uint64_t expiry = 0;
  auto expires = request->is_object() ? request->find("expires_at") : request->end();
  // The object test comes first, so expires is dereferenced only when it points at a member. An id
  // needs 16 characters or more.
  if (!request->is_object() || expires == request->end() || !expires->is_string() || id.size() < 16) {
    refusal = "invalid";
  } else if (auto parsed = parse_utc_millis(expires->get_ref<const std::string&>()); !parsed) {
    refusal = "invalid";
  } else if (*parsed <= now || *parsed > now + kMaxRequestAheadMs) {
    // An expiry equal to now is already too late, while one exactly 90000 ms ahead is still
    // accepted.
    refusal = "expired";
  } else {
    expiry = *parsed;
  }
  if (refusal) {
    Json error = Json::object();
    error["message"] = "Pedido vencido ou inválido.";
    error["request_id"] = id;
    error["rudi"] = refusal;
    error["type"] = "error";
    auto sealed = seal_executor_event(saved, error);
    // Sealing a refusal raises saved.sealed by one, so the record is stored again; the ticket is
    // taken after the sealing.
    if (auto kept = carry_out(remote, store, take_save_ticket(remote, window, saved)))
      session.keyring = *kept == SecretKept::Keyring;
    return sealed;
  }
  // Expiry was tested first, so an id that is forgotten after its expiry cannot come back as new.
  if (session.seen.contains(id)) return std::nullopt;
  // Only accepted requests are remembered; a refused id may be sent again with a valid expiry.
  session.seen[id] = expiry;
  session.events->send(request_event(device, paired->second.name, *request));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> handle_hub_text(const SecretAccess& store, std::string_view window, RemoteTable& remote,
                                           std::string_view text) {
  // Tested before parsing, so an oversized frame costs no JSON work.
  if (text.size() > kMaxHubFrameBytes) return std::nullopt;
  try {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
    const Json& message = *parsed;
    // A string "type" decides alone: such a frame is a ping or is ignored, whatever "kind" it also
    // carries.
    if (auto type = message.find("type"); type != message.end() && type->is_string()) {
      if (type->get_ref<const std::string&>() == "ping") return std::string(R"({"type":"pong"})");
      return std::nullopt;
    }
    auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) return std::nullopt;
    if (*kind == "control") {
      auto body = message.find("body");
      if (body != message.end()) handle_control(store, window, remote, *body);
      return std::nullopt;
    }
    if (*kind == "request") return handle_request(store, window, remote, message);
  } catch (const nlohmann::json::exception&) {
    // A shape the checks above missed is dropped like any other malformed frame.
  }
  return std::nullopt;
}

// Takes the lock itself, then does the slow or reentrant work after releasing it. The removal
// ticket is taken even when no session is live, so a leftover stored record goes too.
void forget_session(const SecretAccess& store, std::string_view window, RemoteTable& remote) {
  std::optional<LiveSession> removed;
  SaveTicket removal;
  {
    std::lock_guard lock(remote.mutex);
    auto it = remote.sessions.find(std::string(window));
    if (it != remote.sessions.end()) {
      // Moved out of the table so that the session is destroyed by the reset below, outside the
      // lock.
      removed.emplace(std::move(it->second));
      remote.sessions.erase(it);
    }
    removal = take_save_ticket(remote, window, std::nullopt);
  }
  removed.reset();
  carry_out(remote, store, removal);
}

}  // namespace uvo::remote
