#pragma once
// A window's pairing session: the durable `Saved` record (kept in the credential store between
// runs), the live part beside it (the link to the hub socket task, pending device requests, the
// register of seen requests), the table of every window's live session, and the records and
// texts built from them (the front end's `RemoteEvent`s and session information, the sealed
// event envelope).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/credentials.hpp"

namespace uvo::remote {

struct Device {
  std::string name;
  std::string public_key;  // 65 SEC1 bytes in standard base64 ("public")
};

struct Saved {
  std::string hub;
  std::string session_id;
  std::string executor_token;
  std::string executor_secret;  // base64 of 32 bytes
  uint32_t key_id = 1;
  std::string session_key;  // base64 of 32 bytes
  std::map<std::string, Device> devices;  // ascending byte order of id
  std::string expires_at;
  uint64_t sealed = 0;
};

// Compact JSON, members in field order.
std::string write_saved(const Saved& saved);
// The object form (members in any order, unknown ones skipped) or the nine values as an array;
// a repeated member, a missing required one or a wrong type gives nothing.
std::optional<Saved> read_saved(std::string_view text);

// 32 bytes of a strict standard base64 text, or nothing.
std::optional<std::string> decode_session_key(std::string_view text);

// The member's text when `value` is an object holding a text there; "" otherwise.
std::string json_string_field(const nlohmann::ordered_json& value, const char* member);

// A hub or device timestamp ("…Z") as Unix milliseconds, or nothing.
std::optional<uint64_t> parse_utc_millis(std::string_view text);

uint64_t now_unix_millis();

// Trims white space and trailing "/"; nothing when the result does not begin with "https://"
// (the normalized text is returned in `normalized` either way).
std::optional<std::string> normalize_hub(std::string_view hub, std::string* normalized = nullptr);
// The pairing page for a pair code: the hub's host and path without "/remote/v1", "/remoto#", the code.
std::string pair_url(std::string_view hub, std::string_view code);

// The front end's view of a session ({sessionId, expiresAt, pairRudi, pairExpiresAt, devices, pairUrl,
// keyring}); `keyring` false: no system keyring holds the record, so it lasts until the program ends.
nlohmann::ordered_json session_info(const Saved& saved,
                                    const std::optional<std::pair<std::string, std::string>>& pair, bool keyring);

// The sealed event envelope of `event` under the current session key, counted in `sealed`;
// nothing (and no count) when the stored key is not 32 bytes.
std::optional<std::string> seal_executor_event(Saved& saved, const nlohmann::ordered_json& event);

// {"body":…,"kind":"control","v":1} around a control body.
std::string send_hub_control(const nlohmann::ordered_json& body);

// --- RemoteEvent records ------------------------------------------------------------------
std::string status_event(std::string_view state, const std::optional<std::string>& message);
std::string device_request_event(std::string_view request_id, std::string_view device_id,
                                 std::string_view device_name, std::string_view code,
                                 const std::optional<std::string>& ip,
                                 const std::optional<std::string>& user_agent);
std::string device_joined_event(std::string_view device_id, std::string_view device_name);
std::string device_left_event(std::string_view device_id);
std::string request_event(std::string_view device_id, std::string_view device_name,
                          const nlohmann::ordered_json& body);
std::string hub_error_event(std::string_view code, std::string_view message);

// --- The live session -----------------------------------------------------------------------

// Where a window's events go: the channel of the latest `remote_start` for that window, so that
// a page that loaded again gets the events instead of its dead predecessor. It keeps the last
// status, which the new page is given first.
class EventSink {
 public:
  using Send = std::function<void(std::string)>;
  explicit EventSink(Send send) : send_(std::move(send)) {}
  // The new channel gets the last status, then `replay`, before any later record.
  void replace(Send send, const std::vector<std::string>& replay);
  void send(std::string json_text);
  void send_status(std::string json_text);

 private:
  std::mutex mutex_;
  Send send_;
  std::string last_status_;
};

// The link between a live session and its hub socket task: the outbound queue and the stop
// signal. The session end holds `HubLink` (its drop closes the queue and the signal); the task
// takes messages and waits for either.
struct LinkState {
  std::mutex mutex;
  std::deque<std::string> outbound;
  bool sender_gone = false;   // the LiveSession was dropped
  bool stop_raised = false;
  bool receiver_gone = false; // the task ended
  std::function<void()> wake;  // set by the task; called under the lock after every change (it must only post)
  void notify();
};

class HubLink {
 public:
  HubLink() : state_(std::make_shared<LinkState>()) {}
  HubLink(HubLink&&) = default;
  HubLink& operator=(HubLink&&) = default;
  ~HubLink();
  // False when the task has ended (the message is dropped).
  bool queue(std::string message) const;
  void raise_stop() const;
  std::shared_ptr<LinkState> state() const { return state_; }

 private:
  void close();
  std::shared_ptr<LinkState> state_;
};

struct PendingDevice {
  std::string device_id;
  std::string device_name;
  std::string device_public_key;  // 65 bytes
  std::string event;              // its "deviceRequest" record, for a page that loads again
  uint64_t arrived = 0;           // order of arrival
};

struct LiveSession {
  Saved saved;
  HubLink link;
  std::unordered_map<std::string, PendingDevice> pending;
  std::unordered_map<std::string, uint64_t> seen;  // request id -> expiry (Unix ms)
  std::shared_ptr<EventSink> events;
  std::map<std::string, std::string> joined;  // devices the hub reported online: id -> name
  uint64_t requests_arrived = 0;
  bool keyring = true;  // false: the record was last kept only until the program ends, or not at all
};

// What a page that loads again is told of a running session besides its status: the devices
// online, then the pairing requests that still wait, in their order.
std::vector<std::string> session_replay(const LiveSession& session);

// Every window's live session by label, behind one lock.
struct RemoteTable {
  std::mutex mutex;
  std::unordered_map<std::string, LiveSession> sessions;
  // A keyring call can wait long on the session bus, so records are written with `mutex` released
  // (see SaveTicket). Taken after `mutex` when both are held, never before it.
  std::mutex store_mutex;
  uint64_t tickets = 0;                              // under `mutex`
  std::unordered_map<std::string, uint64_t> stored;  // window -> last ticket carried out; under store_mutex
};

void prune_seen(std::unordered_map<std::string, uint64_t>& seen, uint64_t now);

// Key rotation: a new session key and id, wrapped for every paired device ("rekey" queued).
void rotate_session_key(LiveSession& session);

// The credential store as the pairing code uses it.
struct SecretAccess {
  std::function<std::optional<std::string>(const std::string&)> get;
  std::function<SecretKept(const std::string&, const std::string&)> set;
  std::function<void(const std::string&)> remove;
};

std::string saved_entry(std::string_view window);
// Writes the record under "remote/" + window, spread over several entries when it outgrows one,
// and checks that it reads back: a record that could not be stored whole is removed, so an
// older one (with devices since revoked) is never resumed. Answers where it went: the keyring when
// every entry is there, the session's memory when one is only there, nowhere when it was removed.
SecretKept save_remote_session(const SecretAccess& store, std::string_view window, const Saved& saved);
std::optional<Saved> load_remote_session(const SecretAccess& store, std::string_view window);
void delete_remote_session(const SecretAccess& store, std::string_view window);

// A window's record as it stands, to write to the keyring once RemoteTable::mutex is released;
// numbered under that lock, so a ticket carried out late never replaces a newer record.
struct SaveTicket {
  std::string window;
  std::optional<Saved> saved;  // nothing: the record is removed
  uint64_t number = 0;
};
// With table.mutex held.
SaveTicket take_save_ticket(RemoteTable& table, std::string_view window, std::optional<Saved> saved);
// Writes or removes the record, unless a later ticket of the window was carried out first
// (nothing then). Holds table.store_mutex for the keyring calls, never table.mutex.
std::optional<SecretKept> carry_out(RemoteTable& table, const SecretAccess& store, const SaveTicket& ticket);

}  // namespace uvo::remote
