// The hub's frames on a window's socket, handled against a live session of the test's making.
#include "core/remote/hub_messages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/json/parse.hpp"
#include "core/remote/crypto.hpp"

namespace uvo::remote {
namespace {

using Json = nlohmann::ordered_json;

// Writes UTC with milliseconds, so 1500 becomes 1970-01-01T00:00:01.500Z. tm_year counts from 1900
// and tm_mon from 0.
std::string iso(uint64_t ms) {
  time_t seconds = time_t(ms / 1000);
  struct tm t;
  gmtime_r(&seconds, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, int(ms % 1000));
  return buf;
}

// Holds one live session for the window "main", with session id "sid", key number 5 and one paired
// device, "dev". Events are collected in events_ and the secret store is a map, so a test sends a
// frame through handle and then looks at the table, the events and the stored entries. The helpers
// sealed and opened_reply play the device's side with the same key.
class HubMessages : public ::testing::Test {
 protected:
  HubMessages() {
    secret_ = generate_executor_secret();
    key_ = random_bytes(32);
    LiveSession s;
    s.saved.hub = "https://hub/remote/v1";
    s.saved.session_id = "sid";
    s.saved.executor_token = "tok";
    s.saved.executor_secret = base64_encode(secret_);
    s.saved.key_id = 5;
    s.saved.session_key = base64_encode(key_);
    // These 65 bytes need not be a real point: the request path uses only the device's name.
    s.saved.devices["dev"] = {"Phone", base64_encode(std::string(65, 'p'))};
    s.events = std::make_shared<EventSink>([this](std::string t) { events_.push_back(*parse_json(t)); });
    // Taken before the session moves into the table, so the link's state can still be examined
    // after the session is erased.
    link_ = s.link.state();
    table_.sessions.emplace("main", std::move(s));
    // Three callbacks over entries_: read, write and remove. The write reports the keyring as the
    // place where the value was kept.
    store_ = {[this](const std::string& e) -> std::optional<std::string> {
                auto it = entries_.find(e);
                return it == entries_.end() ? std::nullopt : std::optional(it->second);
              },
              [this](const std::string& e, const std::string& v) {
                entries_[e] = v;
                return SecretKept::Keyring;
              },
              [this](const std::string& e) { entries_.erase(e); }};
    entries_["remote/main"] = "stored";
  }

  std::optional<std::string> handle(const Json& frame) { return handle_hub_text(store_, "main", table_, frame.dump()); }
  LiveSession& session() { return table_.sessions.at("main"); }

  // The device and key number go into both the envelope and the associated data. A frame with
  // another number or sender is therefore well sealed in itself, and its refusal comes from the
  // checks on those fields, not from a broken tag.
  Json sealed(const Json& request, uint32_t key_id = 5, const std::string& device = "dev") {
    std::string nonce = random_bytes(12);
    auto body = aes_gcm_seal(key_, nonce, request.dump(), request_aad("sid", device, key_id));
    return {{"v", 1}, {"kind", "request"}, {"device", device}, {"key_id", key_id},
            {"nonce", base64_encode(nonce)}, {"body", base64_encode(*body)}};
  }

  // Opens a reply as the device would, with the event text as associated data. A tag that does not
  // verify gives a null JSON value, which fails the comparisons that follow.
  Json opened_reply(const std::string& reply) {
    Json envelope = *parse_json(reply);
    auto plain = aes_gcm_open(key_, *base64_decode(envelope["nonce"].get<std::string>()),
                              *base64_decode(envelope["body"].get<std::string>()), event_aad("sid", 5));
    return plain ? *parse_json(*plain) : Json(nullptr);
  }

  std::string secret_, key_;
  RemoteTable table_;
  std::shared_ptr<LinkState> link_;
  std::vector<Json> events_;
  std::map<std::string, std::string> entries_;
  SecretAccess store_;
};

TEST_F(HubMessages, KeepAlivesAndControls) {
  EXPECT_EQ(handle({{"type", "ping"}}), R"({"type":"pong"})");
  // The type at the top wins: the control body is never looked at and no error event appears.
  EXPECT_EQ(handle({{"type", "ping"}, {"kind", "control"}, {"body", {{"type", "error"}}}}), R"({"type":"pong"})");
  EXPECT_FALSE(handle({{"type", "ready"}}));
  for (const char* junk : {"not json", "[]", "{}", "{\"kind\":5}", "{\"kind\":\"control\",\"body\":[1]}"})
    EXPECT_FALSE(handle_hub_text(store_, "main", table_, junk));
  // Neither the pings nor the junk may reach the front end.
  EXPECT_TRUE(events_.empty());
  handle({{"kind", "control"}, {"body", {{"type", "device_revoked"}, {"device_id", "dev"}}}});
  handle({{"kind", "control"}, {"body", {{"type", "device_joined"}, {"device_id", "d2"}}}});
  // The message is a number on purpose; it reads as an empty text instead of failing the whole
  // frame.
  handle({{"kind", "control"}, {"body", {{"type", "error"}, {"rudi", "x"}, {"message", 3}}}});
  // Stops the test here if an event is absent, since the lines below index the list.
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0], (Json{{"kind", "deviceLeft"}, {"deviceId", "dev"}}));
  EXPECT_EQ(events_[1], (Json{{"kind", "deviceJoined"}, {"deviceId", "d2"}, {"deviceName", ""}}));
  EXPECT_EQ(events_[2], (Json{{"kind", "hubError"}, {"rudi", "x"}, {"message", ""}}));
  // Revocation as told by the hub ends the device's presence but does not unpair it.
  EXPECT_TRUE(session().saved.devices.contains("dev"));
  // Nesting far past the reader's limit is dropped, not followed.
  EXPECT_FALSE(handle_hub_text(store_, "main", table_, std::string(100000, '[') + std::string(100000, ']')));
}

// Sends the same request id twice with different details, then a key that names another curve.
TEST_F(HubMessages, DeviceRequestsKeepTheLaterOneAndShowTheCode) {
  std::string device_secret = generate_executor_secret();
  std::string device_public = *executor_public_key(device_secret);
  Json jwk = public_jwk(device_public);
  Json body = {{"type", "device_request"}, {"request_id", "r1"}, {"device_id", "d9"}, {"device_name", "Tab"},
               {"device_public_key", jwk}};
  handle({{"kind", "control"}, {"body", body}});
  body["device_name"] = "Tablet";
  body["ip"] = "10.0.0.1";
  handle({{"kind", "control"}, {"body", body}});
  ASSERT_EQ(events_.size(), 2u);
  // The first frame had no address or agent, so both are null in the event, not empty texts.
  EXPECT_EQ(events_[0]["ip"], nullptr);
  EXPECT_EQ(events_[0]["userAgent"], nullptr);
  // The expected digits come from the same two public keys, executor first.
  EXPECT_EQ(events_[1]["rudi"], pairing_rudi(*executor_public_key(secret_), device_public));
  EXPECT_EQ(events_[1]["ip"], "10.0.0.1");
  ASSERT_EQ(session().pending.size(), 1u);
  EXPECT_EQ(session().pending.at("r1").device_name, "Tablet");
  // The coordinates are still valid for P-256, so the curve's name alone causes the refusal, and
  // neither an event nor a pending entry may follow.
  body["device_public_key"]["crv"] = "P-384";
  body["request_id"] = "r2";
  handle({{"kind", "control"}, {"body", body}});
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_FALSE(session().pending.contains("r2"));
}

// Goes through one good request, its replay, five stale or malformed ones and three that must be
// dropped in silence.
TEST_F(HubMessages, SealedRequestsAcceptedOnceRefusedWhenStale) {
  uint64_t now = now_unix_millis();
  // The id has exactly 16 characters, the shortest length accepted, and the expiry lies well
  // inside the 90 seconds.
  Json good = {{"id", "0123456789abcdef"}, {"expires_at", iso(now + 60'000)}, {"type", "stop"}};
  EXPECT_FALSE(handle(sealed(good)));
  EXPECT_FALSE(handle(sealed(good)));  // a replay: nothing at all
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["kind"], "request");
  EXPECT_EQ(events_[0]["deviceName"], "Phone");
  EXPECT_EQ(events_[0]["body"]["type"], "stop");

  // In order: an expiry 91 seconds ahead, one a second past, an id of 15 characters, a missing
  // expiry and one that is not a time. The last three are "invalid" because they fail before any
  // time is compared.
  struct Case {
    Json request;
    const char* reason;
  } cases[] = {
      {{{"id", "0123456789abcdeX"}, {"expires_at", iso(now + 91'000)}}, "expired"},
      {{{"id", "0123456789abcdeY"}, {"expires_at", iso(now - 1'000)}}, "expired"},
      {{{"id", "0123456789abcde"}, {"expires_at", iso(now + 10'000)}}, "invalid"},
      {{{"id", "0123456789abcdeZ"}}, "invalid"},
      {{{"id", "0123456789abcdeW"}, {"expires_at", "soon"}}, "invalid"},
  };
  uint64_t sealed_before = session().saved.sealed;
  for (const auto& c : cases) {
    auto reply = handle(sealed(c.request));
    ASSERT_TRUE(reply) << c.request.dump();
    Json error = opened_reply(*reply);
    EXPECT_EQ(error["rudi"], c.reason) << c.request.dump();
    EXPECT_EQ(error["type"], "error");
    // The reply names the request it refuses, even when that id is too short.
    EXPECT_EQ(error["request_id"], c.request["id"]);
  }
  // Five refusals were sealed, so the count has grown by five. The accepted request and its replay
  // came before the first reading and sealed nothing.
  EXPECT_EQ(session().saved.sealed, sealed_before + 5);
  // The entry must now be a record that can be read back, as each refusal stores the session
  // again.
  EXPECT_TRUE(read_saved(entries_.at("remote/main")));

  // One request is tried in three wrong wrappings and then in the right one. The last attempt
  // succeeds only if the failures left its id out of the seen list. Its 89 seconds leave a little
  // room below the limit.
  Json fresh = {{"id", "fedcba9876543210"}, {"expires_at", iso(now + 89'000)}};
  EXPECT_FALSE(handle(sealed(fresh, 4)));           // an earlier key
  EXPECT_FALSE(handle(sealed(fresh, 5, "stranger")));  // not paired
  Json wrong = sealed(fresh);
  // With a different nonce the tag cannot match, so the frame is dropped without a reply.
  wrong["nonce"] = base64_encode(random_bytes(12));
  EXPECT_FALSE(handle(wrong));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_FALSE(handle(sealed(fresh)));
  EXPECT_EQ(events_.size(), 2u);
}

// 32 places and 8 requests more make 40, r0 to r39. The first eight must go, which leaves r8 to
// r39.
TEST_F(HubMessages, WaitingDeviceRequestsAreBoundedKeepingTheNewest) {
  Json jwk = public_jwk(*executor_public_key(generate_executor_secret()));
  size_t total = kMaxPendingDevices + 8;
  for (size_t i = 0; i < total; ++i)
    handle({{"kind", "control"},
            {"body", {{"type", "device_request"}, {"request_id", "r" + std::to_string(i)}, {"device_id", "d"},
                      {"device_name", "Phone"}, {"device_public_key", jwk}}}});
  // Each request raised its event, including those later dropped from the waiting list.
  EXPECT_EQ(events_.size(), total);
  ASSERT_EQ(session().pending.size(), kMaxPendingDevices);
  EXPECT_FALSE(session().pending.contains("r0"));
  EXPECT_FALSE(session().pending.contains("r7"));
  EXPECT_TRUE(session().pending.contains("r8"));
  EXPECT_TRUE(session().pending.contains("r" + std::to_string(total - 1)));
  // A repeated id replaces its entry and keeps the others.
  handle({{"kind", "control"},
          {"body", {{"type", "device_request"}, {"request_id", "r8"}, {"device_id", "d"}, {"device_name", "Again"},
                    {"device_public_key", jwk}}}});
  // Replacing r8 adds no entry, so nothing else is pushed out.
  EXPECT_EQ(session().pending.size(), kMaxPendingDevices);
  EXPECT_EQ(session().pending.at("r8").device_name, "Again");
}

TEST_F(HubMessages, SessionClosedDeletesTheRecordUnderTheLock) {
  // Another thread (a start for the window) cannot take the lock while the record is deleted.
  bool locked_elsewhere = true;
  // Replaces the store's remove callback to look at the lock at the very moment of deletion. The
  // attempt is made on a second thread because a thread must not call try_lock on a plain mutex
  // that it already holds.
  store_.remove = [this, &locked_elsewhere](const std::string& e) {
    std::thread other([&] {
      locked_elsewhere = !table_.mutex.try_lock();
      // Released at once if the attempt did succeed, so that the test fails on its check and does
      // not hang.
      if (!locked_elsewhere) table_.mutex.unlock();
    });
    other.join();
    entries_.erase(e);
  };
  handle({{"kind", "control"}, {"body", {{"type", "session_closed"}}}});
  // Shows that the callback really ran; the flag starts as true and would pass by itself.
  EXPECT_FALSE(entries_.contains("remote/main"));
  EXPECT_TRUE(locked_elsewhere);
}

TEST_F(HubMessages, SessionClosedEndsTheSession) {
  handle({{"kind", "control"}, {"body", {{"type", "session_closed"}}}});
  EXPECT_FALSE(table_.sessions.contains("main"));
  EXPECT_FALSE(entries_.contains("remote/main"));
  // The closing event arrives although the session that owned the sink is already gone from the
  // table.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (Json{{"kind", "status"}, {"state", "closed"}, {"message", nullptr}}));
  // The state is shared with the session's link, so it is read under its own mutex.
  std::lock_guard lock(link_->mutex);
  EXPECT_TRUE(link_->stop_raised);
  // Set without a direct call in the handler: erasing the session drops its end of the link.
  EXPECT_TRUE(link_->sender_gone);
}

}  // namespace
}  // namespace uvo::remote
