// The remote pairing commands: thin bindings over core/remote with the window's live session in
// the Remote state, the credential store, the hub's HTTPS interface and the hub socket task.
#include "app/remote/commands.hpp"

#include <cstdlib>

#include "app/remote/hub_http.hpp"
#include "app/remote/hub_socket.hpp"
#include "app/secrets.hpp"
#include "app/state/remote.hpp"
#include "core/remote/crypto.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using namespace remote;

// Only the tests set it: the certificate of their own hub.
std::string test_ca_file() {
  const char* value = std::getenv("UVO_TEST_REMOTE_CA");
  // getenv gives null when the variable is unset, and a std::string must not be built from null;
  // the empty result makes the socket task load no extra certificate.
  return value ? value : "";
}

// The three closures keep the App by reference, so it must outlive every copy of the result,
// including the one that open_hub_session hands to the socket thread.
SecretAccess secret_access(App& app) {
  return SecretAccess{
      [&app](const std::string& entry) { return secret_get(app, entry); },
      [&app](const std::string& entry, const std::string& value) { return secret_set(app, entry, value); },
      [&app](const std::string& entry) { secret_delete(app, entry); },
  };
}

// Writes the window's record with the table's lock released (the hub's thread needs that lock,
// and a keyring call can wait long on the session bus), then notes where it went.
void store_record(App& app, RemoteTable& table, const SaveTicket& ticket) {
  // An empty result means that there is nothing to note, and a ticket without a saved record is a
  // removal, after which no session needs its keyring flag.
  auto kept = carry_out(table, secret_access(app), ticket);
  if (!kept || !ticket.saved) return;
  std::lock_guard lock(table.mutex);
  // The window is looked up again because its session may have been stopped while the lock was
  // released.
  if (auto it = table.sessions.find(ticket.window); it != table.sessions.end())
    it->second.keyring = *kept == SecretKept::Keyring;
}

HubHttp hub_http(const App& app) { return HubHttp{"Uvo Rudi/" + app.config().version, test_ca_file()}; }

// The sink's function holds its own copy of the channel, so it does not depend on the caller's
// variable. A page that loads anew swaps that function through replace, and the socket task keeps
// the same sink.
std::shared_ptr<EventSink> channel_sink(Channel events) {
  return std::make_shared<EventSink>([events](std::string text) { events.send_json(std::move(text)); });
}

// The body of `remote_start`: the window's running session, its saved one resumed, or a new one
// opened on the hub; the socket task started for the latter two.
Result<Json> open_hub_session(App& app, Remote& remote, std::string window, std::string hub_text, Channel events) {
  std::string normalized;
  auto hub = normalize_hub(hub_text, &normalized);
  // On failure, normalized holds the text that the error shows.
  if (!hub) return fail("remote.badHub", normalized, normalized);
  RemoteTable& table = *remote.table;
  {
    // This block ends before the keyring and the hub are asked: both can wait long, and the socket
    // threads need the same lock.
    std::lock_guard lock(table.mutex);
    if (auto it = table.sessions.find(window); it != table.sessions.end()) {
      // The page that calls again (it loaded anew) gets the events from now on, starting with
      // what it needs to show the session as it stands; its old channel may be gone with the
      // page that made it.
      it->second.events->replace([events](std::string text) { events.send_json(std::move(text)); },
                                 session_replay(it->second));
      // No pairing code goes with a running session. remote_pair_rudi fetches a new one when the
      // page wants it.
      return session_info(it->second.saved, std::nullopt, it->second.keyring);
    }
  }
  SecretAccess store = secret_access(app);
  std::optional<std::pair<std::string, std::string>> pair;
  std::optional<Saved> saved = load_remote_session(store, window);
  // A record saved for another hub is not resumed, since its session id and token were issued by
  // that hub. The new record then takes its place under the same window.
  if (!saved || saved->hub != *hub) {
    std::string secret = generate_executor_secret();
    auto public_key = executor_public_key(secret);
    if (!public_key) return fail("remote.key", "executor key", "executor key");
    // There is no token yet, so the request carries no authorization. Of the key pair only the
    // public half is sent.
    auto answer = remote_hub_request(hub_http(app), *hub + "/sessions", std::nullopt,
                                     Json{{"executor_public_key", public_jwk(*public_key)}});
    if (!answer) {
      wipe(secret);
      return std::unexpected(answer.error());
    }
    std::string session_id = json_string_field(*answer, "session_id");
    std::string token = json_string_field(*answer, "executor_token");
    // remote_hub_request returns null for a 2xx body that is not JSON, so success alone does not
    // prove that a session was opened. Without an id or a token no later request could be made.
    if (!answer->is_object() || session_id.empty() || token.empty()) {
      wipe(secret);
      return fail("remote.refused", "the hub sent no session", "the hub sent no session");
    }
    Saved fresh;
    fresh.hub = *hub;
    fresh.session_id = session_id;
    fresh.executor_token = token;
    // The record keeps both keys as base64 text, and approve_locked decodes them again when it
    // wraps the session key for a device. The raw copies are wiped as soon as they are encoded.
    fresh.executor_secret = base64_encode(secret);
    wipe(secret);
    fresh.key_id = 1;
    std::string key = random_bytes(32);
    fresh.session_key = base64_encode(key);
    wipe(key);
    fresh.expires_at = json_string_field(*answer, "expires_at");
    // The pairing code goes only into this reply and not into the record, so a resumed session
    // starts without one.
    if (std::string code = json_string_field(*answer, "pair_rudi"); !code.empty())
      pair.emplace(code, json_string_field(*answer, "pair_expires_at"));
    saved = std::move(fresh);
  }
  // Without a system keyring the record lasts until the program ends: the panel says so.
  bool keyring = save_remote_session(store, window, *saved) == SecretKept::Keyring;
  LiveSession session;
  session.saved = *saved;
  session.keyring = keyring;
  session.events = channel_sink(events);
  Json info = session_info(*saved, pair, keyring);
  // The link's state and the sink are taken here because the session is moved into the table just
  // below. From then on the commands reach the task through this shared link state.
  HubSocketArgs args{store, window, remote.table, session.link.state(), session.events, test_ca_file()};
  {
    // The entry must be in the table before the task starts: its first attempt looks the window up
    // and ends the task when it finds nothing.
    std::lock_guard lock(table.mutex);
    table.sessions.insert_or_assign(window, std::move(session));
  }
  remote.start_task([args = std::move(args)]() mutable { run_hub_socket(std::move(args)); });
  return info;
}

// Takes the session out of the table under the lock, then signals its link with the lock released.
// With close set, the hub is told to close the session and the record is removed; otherwise the
// record stays and a later remote_start can resume it.
void remote_stop(App& app, Remote& remote, std::string window, bool close) {
  std::optional<LiveSession> session;
  std::optional<SaveTicket> removal;
  {
    std::lock_guard lock(remote.table->mutex);
    if (auto it = remote.table->sessions.find(window); it != remote.table->sessions.end()) {
      session.emplace(std::move(it->second));
      remote.table->sessions.erase(it);
    }
    // The removal ticket is taken even when no session is running, so a record left from an
    // earlier run goes too. Taking it under the same lock as the erase fixes its place among the
    // window's other saves.
    if (close) removal = take_save_ticket(*remote.table, window, std::nullopt);
  }
  if (session) {
    // The close message must be queued before the stop is raised, because the socket task drains
    // what it finds in the queue when it sees the stop.
    if (close) session->link.queue(send_hub_control(Json{{"type", "close"}}));
    session->link.raise_stop();
    session.reset();
  }
  if (removal) store_record(app, *remote.table, *removal);
}

// Asks the hub for a fresh pairing code for the running session. The record is copied under the
// lock so that the HTTPS request runs without it; nothing in the table or the store changes.
Result<Json> remote_pair_rudi(App& app, Remote& remote, std::string window) {
  Saved saved;
  bool keyring;
  {
    std::lock_guard lock(remote.table->mutex);
    auto it = remote.table->sessions.find(window);
    if (it == remote.table->sessions.end()) return fail("remote.off", "off", "off");
    saved = it->second.saved;
    keyring = it->second.keyring;
  }
  auto answer = remote_hub_request(hub_http(app), saved.hub + "/sessions/" + saved.session_id + "/pair-code",
                                   "Bearer " + saved.executor_token, Json::object());
  if (!answer) return std::unexpected(answer.error());
  return session_info(saved,
                      std::make_pair(json_string_field(*answer, "pair_rudi"), json_string_field(*answer, "pair_expires_at")),
                      keyring);
}

// Returns false when the window has no session, when the event cannot be sealed or when the link
// does not take the envelope.
bool remote_publish(App& app, Remote& remote, std::string window, Json event) {
  bool queued;
  SaveTicket ticket;
  {
    std::lock_guard lock(remote.table->mutex);
    auto it = remote.table->sessions.find(window);
    if (it == remote.table->sessions.end()) return false;
    LiveSession& session = it->second;
    // Sealing and queueing share one lock, so envelopes enter the queue in the order in which they
    // were sealed, even with several publishing calls at once.
    auto envelope = seal_executor_event(session.saved, event);
    if (!envelope) return false;
    queued = session.link.queue(std::move(*envelope));
    // The key is replaced once the count passes 16,777,215 (2 to the 24th, less one). The envelope
    // that crosses the limit is already queued, still sealed with the old key.
    if (session.saved.sealed > 0xFFFFFF) rotate_session_key(session);
    // Taken after the rotation, so that the written record holds the new key and not the one just
    // retired.
    ticket = take_save_ticket(*remote.table, window, session.saved);
  }
  store_record(app, *remote.table, ticket);
  return queued;
}

// The approval under the table's lock: the device's key queued for the hub, the record to write.
Result<SaveTicket> approve_locked(RemoteTable& table, const std::string& window, const std::string& request_id) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(window);
  if (it == table.sessions.end()) return fail("remote.off", "off", "off");
  LiveSession& session = it->second;
  auto pending = session.pending.find(request_id);
  if (pending == session.pending.end()) return fail("remote.gone", "the request is gone", "the request is gone");
  // The request is taken out before any key work. An approval that fails further down has used it
  // up, and a second call for the same id gets "remote.gone".
  PendingDevice device = std::move(pending->second);
  session.pending.erase(pending);
  Saved& saved = session.saved;
  auto secret = base64_decode(saved.executor_secret);
  if (!secret || !executor_public_key(*secret)) {
    if (secret) wipe(*secret);
    return fail("remote.key", "executor key", "executor key");
  }
  auto key = decode_session_key(saved.session_key);
  if (!key) {
    wipe(*secret);
    return fail("remote.key", "session key", "session key");
  }
  // Wraps the current session key for this one device, using the executor's secret and the
  // device's public key. Both raw keys are wiped before the result is looked at, so the failure
  // path below has nothing left to clear.
  auto wrap = seal_for_device(*secret, device.device_public_key, saved.session_id, device.device_id, saved.key_id, *key);
  wipe(*secret);
  wipe(*key);
  if (!wrap) return fail("remote.key", "device key", "device key");
  // The device enters the record only once its key is wrapped, so a failed approval leaves the
  // list as it was. An id that is already listed gets the new name and key.
  saved.devices[device.device_id] = Device{device.device_name, base64_encode(device.device_public_key)};
  Json wrapped = Json::object();
  // The wrap is a pair with the nonce first and the ciphertext second.
  wrapped["ciphertext"] = wrap->second;
  wrapped["key_id"] = saved.key_id;
  wrapped["nonce"] = wrap->first;
  session.link.queue(
      send_hub_control(Json{{"request_id", request_id}, {"type", "device_approve"}, {"wrapped_key", wrapped}}));
  // The caller already holds the table's lock here, and the keyring write follows in
  // remote_approve after it is released.
  return take_save_ticket(table, window, saved);
}

Result<void> remote_approve(App& app, Remote& remote, std::string window, std::string request_id) {
  auto ticket = approve_locked(*remote.table, window, request_id);
  if (!ticket) return std::unexpected(ticket.error());
  store_record(app, *remote.table, *ticket);
  return {};
}

// A denial changes nothing in the saved record, so unlike an approval it needs no ticket and no
// store. The hub is told even when the request is no longer pending.
void remote_deny(Remote& remote, std::string window, std::string request_id) {
  std::lock_guard lock(remote.table->mutex);
  auto it = remote.table->sessions.find(window);
  if (it == remote.table->sessions.end()) return;
  it->second.pending.erase(request_id);
  it->second.link.queue(send_hub_control(Json{{"request_id", request_id}, {"type", "device_deny"}}));
}

// Without a device id every device is revoked.
void remote_revoke(App& app, Remote& remote, std::string window, std::optional<std::string> device_id) {
  SaveTicket ticket;
  {
    std::lock_guard lock(remote.table->mutex);
    auto it = remote.table->sessions.find(window);
    if (it == remote.table->sessions.end()) return;
    LiveSession& session = it->second;
    if (!device_id) {
      session.saved.devices.clear();
      session.joined.clear();
      session.link.queue(send_hub_control(Json{{"type", "revoke_all"}}));
    } else {
      session.saved.devices.erase(*device_id);
      session.joined.erase(*device_id);
      session.link.queue(send_hub_control(Json{{"device_id", *device_id}, {"type", "revoke"}}));
    }
    // The rotation comes after the removal, so it works on a device list that no longer holds the
    // revoked ones. The ticket then saves the shorter list and the new key together.
    rotate_session_key(session);
    ticket = take_save_ticket(*remote.table, window, session.saved);
  }
  store_record(app, *remote.table, ticket);
}

// Seals an image with the session key, uploads it and returns the reference by which a reader can
// fetch, open and check it.
Result<Json> remote_blob(App& app, Remote& remote, std::string window, std::string data, std::string mime) {
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")
    return fail("remote.refused", "type " + mime, "type " + mime);
  auto bytes = base64_decode(data);
  if (!bytes) return fail("remote.refused", "image data", "image data");
  std::string hub, session_id, token;
  std::optional<std::string> key;
  uint32_t key_id = 0;
  {
    std::lock_guard lock(remote.table->mutex);
    auto it = remote.table->sessions.find(window);
    if (it == remote.table->sessions.end()) return fail("remote.off", "off", "off");
    const Saved& saved = it->second.saved;
    hub = saved.hub;
    session_id = saved.session_id;
    token = saved.executor_token;
    // The key and its id must be read under one lock: a publish or a revoke can rotate the key,
    // and an id from the other side of that change would name the wrong key.
    key = decode_session_key(saved.session_key);
    key_id = saved.key_id;
  }
  if (!key) return fail("remote.key", "session key", "session key");
  // AES-GCM must not use a nonce twice with one key, so each upload draws its own 12 random bytes.
  std::string nonce = random_bytes(12);
  // The session id and key id are bound in as additional data, so the blob does not open under
  // another session or key id.
  auto sealed = aes_gcm_seal(*key, nonce, *bytes, blob_aad(session_id, key_id));
  wipe(*key);
  if (!sealed) return fail("remote.key", "seal", "seal");
  // The digest is taken from the image before sealing, as is the size below: a 1000-byte image is
  // reported as 1000 bytes.
  std::string digest = hex_lower(sha256(*bytes));
  auto answer = hub_upload(hub_http(app), hub + "/blobs", "Bearer " + token, std::move(*sealed));
  if (!answer) return std::unexpected(answer.error());
  const auto& [status, body] = *answer;
  std::optional<std::string> blob_id;
  if (status >= 200 && status <= 299 && body.is_object())
    if (auto id = body.find("blob_id"); id != body.end() && id->is_string()) blob_id = id->get<std::string>();
  // A 2xx answer without a blob id counts as a refusal too. The text is the hub's own code when it
  // sent one; otherwise a status of 413 gives "HTTP 413".
  if (!blob_id) {
    std::string text = "HTTP " + std::to_string(status);
    if (body.is_object())
      if (auto error = body.find("error"); error != body.end() && error->is_object())
        if (auto code = error->find("rudi"); code != error->end() && code->is_string()) text = code->get<std::string>();
    return fail("remote.refused", text, text);
  }
  Json ref = Json::object();
  ref["blob_id"] = *blob_id;
  ref["key_id"] = key_id;
  ref["nonce"] = base64_encode(nonce);
  ref["mime"] = mime;
  ref["bytes"] = bytes->size();
  ref["sha256"] = digest;
  return ref;
}

}  // namespace

// The strings after each function name its arguments in parameter order; App and Remote are not
// among them.
void bind_remote_commands(CommandTable& table) {
  table.bind("remote_start", command(&open_hub_session, "window", "hub", "events"));
  table.bind("remote_stop", command(&remote_stop, "window", "close"));
  table.bind("remote_pair_rudi", command(&remote_pair_rudi, "window"));
  table.bind("remote_publish", command(&remote_publish, "window", "event"));
  table.bind("remote_approve", command(&remote_approve, "window", "requestId"));
  table.bind("remote_deny", command(&remote_deny, "window", "requestId"));
  table.bind("remote_revoke", command(&remote_revoke, "window", "deviceId"));
  table.bind("remote_blob", command(&remote_blob, "window", "data", "mime"));
}

}  // namespace uvo
