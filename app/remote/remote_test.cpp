// The pairing commands against the test's hub (HTTPS + WSS on 127.0.0.1) and its simulated
// devices, whose crypto is WebCrypto's.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app/remote/hub_http.hpp"
#include "app/remote/hub_socket.hpp"
#include "core/json/parse.hpp"
#include "core/remote/crypto.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/pairing_hub.hpp"
#include "tests/support/private_keyring.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::CommandBridge;
using testing_support::PairingHub;
using testing_support::TempDir;

// Drives the remote commands through a CommandBridge and checks two sides of each exchange: the
// records that arrive on an event channel, and what the hub reports about its sessions, devices
// and message log. The Pairing fixture brings up the hub first, then the environment variable
// naming its CA file, then the bridge, and closes the session of window "main" at the end. Its
// helpers wait for a record or a hub state before going on, because commands, socket and devices
// run independently. The tests outside the fixture check the hub's address and error texts, run
// the socket task directly on a thread with a shared session table, and call commands with no
// session open.
AppConfig pairing_config() {
  AppConfig c = generated_context();
  c.product_name = "Uvo Rudi pairing test";
  return c;
}

// One keyring for the process (libsecret keeps its first working connection).
bool keyring_started() {
  // Statics are destroyed in reverse order, so the keyring goes before the folder it was started
  // in.
  static TempDir dir;
  static testing_support::PrivateKeyring keyring;
  // The lambda runs once per process; later calls get the same answer, a failed start included.
  static bool started = [] {
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // The values are copied into strings, because a pointer from getenv may not survive a later
    // change of the environment. An absent variable is kept as nullopt, apart from one that is set
    // but empty.
    for (const char* n : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const char* v = ::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
    bool ok = keyring.start(dir.path());
    // This runs whether or not the start succeeded. A variable that was absent before is removed
    // again rather than left as an empty string.
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
    return ok;
  }();
  return started;
}

// The control type of a logged message of the executor ("" for any other message).
std::string control_type(const Json& logged) {
  // A missing message becomes a null value, which fails the object check below and gives "".
  const Json& m = logged.is_object() && logged.contains("message") ? logged["message"] : Json();
  if (!m.is_object() || !m.contains("body") || !m["body"].is_object()) return "";
  const Json& body = m["body"];
  return body.contains("type") && body["type"].is_string() ? body["type"].get<std::string>() : "";
}

class Pairing : public ::testing::Test {
 protected:
  // The hub needs the folder's path and the variable needs the hub's CA file, so the order is
  // folder, hub, variable, bridge. The bridge is an optional so that it can be built after the
  // variable is set.
  Pairing() : hub_(dir_.path()) {
    ::setenv("UVO_TEST_REMOTE_CA", hub_.ca_file().c_str(), 1);
    bridge_.emplace(pairing_config());
  }
  ~Pairing() override {
    // No record of this test's session stays for the next test's window "main".
    bridge_->ok("remote_stop", {{"window", "main"}, {"close", true}});
    ::unsetenv("UVO_TEST_REMOTE_CA");
  }

  CommandBridge& bridge() { return *bridge_; }

  // The hub address is passed with a trailing slash, while the redirect test passes it without
  // one; both forms have to be accepted. `channel` is the number under which the session's records
  // are read afterwards.
  Json start(uint64_t channel, const std::string& window = "main") {
    return bridge().ok("remote_start", {{"window", window}, {"hub", hub_.address() + "/"}, {"events", channel}}, window);
  }
  // The channel's records once one of kind `kind` (and, for status, state `state`) is there.
  std::vector<Json> until(uint64_t channel, const std::string& kind, const std::string& state = "") {
    // The predicate sees the channel's records from the beginning, not just new ones. A record
    // that came before the call therefore satisfies it at once, and waiting for a second "online"
    // needs a count instead of this helper.
    return bridge().channel_until(channel, [&](const std::vector<Json>& m) {
      for (const auto& r : m)
        if (r["kind"] == kind && (state.empty() || r["state"] == state)) return true;
      return false;
    });
  }
  // The pointer leads into `records`, so the caller has to keep that vector alive and unchanged
  // while using it. The first match wins; nullptr means there is none.
  static const Json* find(const std::vector<Json>& records, const std::string& kind) {
    for (const auto& r : records)
      if (r["kind"] == kind) return &r;
    return nullptr;
  }
  // The newest session is the last in the hub's list; without one the result is null.
  Json session() {
    Json all = hub_.control("sessions");
    return all.is_array() && !all.empty() ? all.back() : Json(nullptr);
  }
  // Pairs one simulated device and approves it; its hub view.
  Json pair_device(uint64_t channel, const std::string& name) {
    Json asked = hub_.control("pair", {{"name", name}});
    // The request must have reached the session before it can be approved. It is matched by its
    // id, since the channel still holds the requests of devices paired earlier.
    bridge().channel_until(channel, [&](const std::vector<Json>& m) {
      for (const auto& r : m)
        if (r["kind"] == "deviceRequest" && r["requestId"] == asked["requestId"]) return true;
      return false;
    });
    EXPECT_EQ(bridge().ok("remote_approve", {{"window", "main"}, {"requestId", asked["requestId"]}}), nullptr);
    // The hub's own view is awaited as well, so that on return the device can be used at once.
    hub_.wait_for("sessions", [&](const Json& s) {
      for (const auto& d : s.back()["devices"])
        if (d["id"] == asked["id"] && d["approved"] == true) return true;
      return false;
    });
    // This is the answer given when the device asked, so it does not show the approval;
    // device_view reads the current state.
    return asked;
  }
  Json device_view(const Json& id) {
    // The loop runs over a part of this value, so it needs a named object that lives as long as
    // the loop.
    Json current = session();
    for (const auto& d : current["devices"])
      if (d["id"] == id) return d;
    return nullptr;
  }

  // Members are built in this order and destroyed in reverse: the bridge goes before the hub it
  // talks to, and the hub before its folder.
  TempDir dir_;
  PairingHub hub_;
  std::optional<CommandBridge> bridge_;
};

TEST_F(Pairing, StartConnectsWithTheCodeAndAuthenticates) {
  Json info = start(1);
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_TRUE(info["pairRudi"].is_string());
  // The ten characters of "/remote/v1" are cut off: an address ending in ":8443/remote/v1" leaves
  // ":8443", and the pairing page is expected directly below that.
  std::string host = hub_.address().substr(0, hub_.address().size() - std::string("/remote/v1").size());
  EXPECT_EQ(info["pairUrl"], host + "/remoto#" + info["pairRudi"].get<std::string>());
  EXPECT_EQ(info["devices"], Json::array());
  auto records = until(1, "status", "online");
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], (Json{{"kind", "status"}, {"state", "connecting"}, {"message", nullptr}}));
  Json log = hub_.control("log");
  ASSERT_TRUE(log.is_array() && !log.empty());
  // The whole message is compared as text, so an additional field would fail too. The token is
  // taken from the message itself; its value is not what is checked here.
  EXPECT_EQ(log[0]["message"].dump(), R"({"since":null,"token":)" + log[0]["message"]["token"].dump() + R"(,"type":"auth"})");

  // A second start runs no new session, and its answer has no code.
  Json again = start(2);
  EXPECT_EQ(again["sessionId"], info["sessionId"]);
  EXPECT_EQ(again["pairRudi"], nullptr);
  EXPECT_EQ(hub_.control("sessions").size(), 1u);

  // After the first start a code comes from this command. It has to be a new one, and the URL must
  // carry the same code after its "#".
  Json code = bridge().ok("remote_pair_rudi", {{"window", "main"}});
  EXPECT_NE(code["pairRudi"], info["pairRudi"]);
  EXPECT_TRUE(code["pairUrl"].get<std::string>().ends_with("/remoto#" + code["pairRudi"].get<std::string>()));
}

TEST_F(Pairing, ARepeatedStartSendsToTheNewChannel) {
  start(1);
  until(1, "status", "online");
  auto joined = [](const char* id, const char* name) {
    return Json{{"v", 1}, {"kind", "control"}, {"body", {{"type", "device_joined"}, {"device_id", id}, {"device_name", name}}}};
  };
  hub_.control("send", joined("d1", "P"));
  hub_.control("send", joined("d2", "Q"));
  // Two devices joined and one leaves, so a replay has to hold three records: the status, d1 and
  // the open request. A d2 among them would mean that the past was replayed instead of the present
  // state.
  hub_.control("send", {{"v", 1}, {"kind", "control"}, {"body", {{"type", "device_left"}, {"device_id", "d2"}}}});
  Json asked = hub_.control("pair", {{"name", "Tablet"}});
  until(1, "deviceRequest");

  // The page loaded again: its old channel is gone with it. The new one learns the session as
  // it stands, the status first.
  start(2);
  auto replayed = bridge().channel_until(2, [](const std::vector<Json>& m) { return m.size() >= 3; });
  ASSERT_EQ(replayed.size(), 3u);
  EXPECT_EQ(replayed[0], (Json{{"kind", "status"}, {"state", "online"}, {"message", nullptr}}));
  EXPECT_EQ(replayed[1], (Json{{"kind", "deviceJoined"}, {"deviceId", "d1"}, {"deviceName", "P"}}));
  EXPECT_EQ(replayed[2]["kind"], "deviceRequest");
  EXPECT_EQ(replayed[2]["requestId"], asked["requestId"]);
  EXPECT_EQ(replayed[2]["rudi"], asked["code"]);

  hub_.control("send", joined("d3", "R"));
  auto second = bridge().channel_until(2, [](const std::vector<Json>& m) { return m.size() >= 4; });
  EXPECT_EQ(second.back()["deviceId"], "d3");
  // Channel 2 already has d3 at this point, so a wait of zero is enough to look at channel 1.
  // Records without a deviceId, such as a status, compare as null.
  for (const auto& r : bridge().channel(1, 0, std::chrono::milliseconds(0))) EXPECT_NE(r.value("deviceId", Json()), "d3");
}

TEST_F(Pairing, RedirectsToAnotherSchemeAreRefused) {
  hub_.control("redirect", {{"to", "http"}});
  // A refusal must leave nothing behind: no request at the plain listener and no session. The
  // redirect within https further down then succeeds, which shows that the scheme decides and not
  // the redirect as such.
  Json error = bridge().error("remote_start", {{"window", "main"}, {"hub", hub_.address()}, {"events", 1}});
  EXPECT_EQ(error["rudi"], "remote.network") << error.dump();
  EXPECT_EQ(hub_.control("plain")["hits"], 0);  // the token would have gone out in the clear
  EXPECT_TRUE(hub_.control("sessions").empty());

  // A redirect within https is followed.
  hub_.control("redirect", {{"to", "https"}});
  Json info = start(2);
  EXPECT_TRUE(info["sessionId"].is_string()) << info.dump();
}

TEST_F(Pairing, ApprovedDeviceReadsEventsSendsRequestsAndIsRevoked) {
  start(1);
  until(1, "status", "online");
  Json asked = hub_.control("pair", {{"name", "Phone"}});
  auto records = until(1, "deviceRequest");
  const Json* request = find(records, "deviceRequest");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["rudi"], asked["code"]);  // the code the device computed itself
  EXPECT_EQ((*request)["ip"], "127.0.0.1");
  EXPECT_EQ((*request)["userAgent"], "Test device");

  EXPECT_EQ(bridge().ok("remote_approve", {{"window", "main"}, {"requestId", asked["requestId"]}}), nullptr);
  // Approving uses the request up, so the same id is unknown the second time.
  EXPECT_EQ(bridge().error("remote_approve", {{"window", "main"}, {"requestId", asked["requestId"]}})["rudi"],
            "remote.gone");
  until(1, "deviceJoined");
  // The event is published after the device has joined, so the device is among its receivers. The
  // answer is true because a session is running; without one it is false.
  EXPECT_EQ(bridge().ok("remote_publish", {{"window", "main"}, {"event", {{"type", "state"}, {"n", 1}}}}), true);
  Json device = hub_.wait_for("sessions", [](const Json& s) { return !s.back()["devices"][0]["events"].empty(); });
  EXPECT_EQ(device.back()["devices"][0]["events"][0], (Json{{"type", "state"}, {"n", 1}}));

  Json sent = hub_.control("request", {{"device", asked["id"]}, {"request", {{"type", "send_message"}, {"text", "hi"}}}});
  // Assigning to `records` invalidates what `request` points to, so from here on `got` is used.
  records = until(1, "request");
  const Json* got = find(records, "request");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["deviceName"], "Phone");
  EXPECT_EQ((*got)["body"]["text"], "hi");
  EXPECT_EQ((*got)["body"]["id"], sent["id"]);

  EXPECT_EQ(bridge().ok("remote_revoke", {{"window", "main"}, {"deviceId", asked["id"]}}), nullptr);
  // Once the hub has seen the revocation, the event published earlier is no longer the last
  // message in the log. The wait below for a last message of kind "event" can then be met by the
  // new one.
  hub_.wait_for("sessions", [](const Json& s) { return s.back()["devices"][0]["revoked"] == true; });
  bridge().ok("remote_publish", {{"window", "main"}, {"event", {{"type", "secret"}}}});
  Json log = hub_.wait_for("log", [](const Json& l) {
    return l.is_array() && !l.empty() && l.back()["message"].value("kind", "") == "event";
  });
  // The revocation went first, then the new key (for nobody), then the event under it.
  size_t n = log.size();
  // The size is checked first because n is unsigned: n - 3 would wrap round to a huge index in a
  // shorter log.
  ASSERT_GE(n, 3u);
  EXPECT_EQ(control_type(log[n - 3]), "revoke");
  EXPECT_EQ(log[n - 2]["message"]["body"], (Json{{"key_id", 2}, {"type", "rekey"}, {"wrapped", Json::object()}}));
  EXPECT_EQ(log[n - 1]["message"]["key_id"], 2);
  // The count is still the one event from before the revocation; the "secret" one did not get into
  // the device's list.
  EXPECT_EQ(device_view(asked["id"])["events"].size(), 1u);
}

TEST_F(Pairing, BlobsAreSealedForTheDevices) {
  start(1);
  until(1, "status", "online");
  pair_device(1, "Phone");
  // The string has 13 bytes, eight up to the second line feed and five for "bytes", and no NUL
  // that would cut it short. The "bytes" field must report these 13, the size of the plain image.
  std::string image = "\x89PNG\r\n\x1a\nbytes";
  Json ref = bridge().ok("remote_blob", {{"window", "main"}, {"data", remote::base64_encode(image)}, {"mime", "image/png"}});
  ASSERT_TRUE(ref.contains("blob_id")) << ref.dump();
  EXPECT_EQ(ref["bytes"], image.size());
  EXPECT_EQ(ref["sha256"], remote::hex_lower(remote::sha256(image)));
  // The nonce and key id from the answer are what is needed to open the blob again. The hub knows
  // it just as an octet stream, not as image/png.
  Json opened = hub_.control("blob", {{"id", ref["blob_id"]}, {"nonce", ref["nonce"]}, {"key_id", ref["key_id"]}});
  EXPECT_EQ(opened["type"], "application/octet-stream");
  EXPECT_EQ(opened["bytes"], remote::base64_encode(image));
  // The data is empty here too, yet the message names the type. The next two calls have an
  // accepted type, one with text that is not base64 and one for a window without a session.
  Json error = bridge().error("remote_blob", {{"window", "main"}, {"data", ""}, {"mime", "image/gif"}});
  EXPECT_EQ(error["message"], "type image/gif");
  EXPECT_EQ(bridge().error("remote_blob", {{"window", "main"}, {"data", "@@"}, {"mime", "image/png"}})["message"],
            "image data");
  EXPECT_EQ(bridge().error("remote_blob", {{"window", "w-x"}, {"data", ""}, {"mime", "image/png"}})["rudi"],
            "remote.off");
}

TEST_F(Pairing, TheHubEndingTheSessionAndStopping) {
  start(1);
  until(1, "status", "online");
  // The hub's close reason becomes the message of the "closed" status, and the session is then off
  // for further commands.
  hub_.control("close", {{"code", 4001}, {"reason", "bye"}});
  auto records = until(1, "status", "closed");
  EXPECT_EQ(records.back(), (Json{{"kind", "status"}, {"state", "closed"}, {"message", "bye"}}));
  EXPECT_EQ(bridge().error("remote_pair_rudi", {{"window", "main"}})["rudi"], "remote.off");

  Json fresh = start(2);
  until(2, "status", "online");
  // Two sessions at the hub mean that the start after a close made a new one instead of resuming
  // the ended one.
  EXPECT_EQ(hub_.control("sessions").size(), 2u);
  hub_.control("drop");
  until(2, "status", "offline");
  // The first "online" is still in the list, so two are needed to show that the connection came
  // back by itself after the drop.
  bridge().channel_until(2, [](const std::vector<Json>& m) {
    int online = 0;
    for (const auto& r : m) online += r["state"] == "online";
    return online >= 2;
  });
  EXPECT_EQ(bridge().ok("remote_stop", {{"window", "main"}, {"close", true}}), nullptr);
  Json log = hub_.wait_for("log", [](const Json& l) { return l.is_array() && !l.empty() && control_type(l.back()) == "close"; });
  EXPECT_EQ(control_type(log.back()), "close");
  // Stopping again with no session left is no error.
  EXPECT_EQ(bridge().ok("remote_stop", {{"window", "main"}, {"close", false}}), nullptr);
  EXPECT_EQ(bridge().error("remote_approve", {{"window", "main"}, {"requestId", "x"}})["rudi"], "remote.off");
}

TEST_F(Pairing, ARevokedDeviceStaysOutAfterARestart) {
  ASSERT_TRUE(keyring_started()) << "no private gnome-keyring";
  // Clears whatever is stored for window "main", so that the start below begins a new session.
  bridge().ok("remote_stop", {{"window", "main"}, {"close", true}});
  start(1);
  until(1, "status", "online");
  std::vector<Json> devices;
  for (int i = 0; i < 9; ++i) devices.push_back(pair_device(1, "Telefone de teste número " + std::to_string(i)));
  EXPECT_EQ(bridge().ok("remote_revoke", {{"window", "main"}, {"deviceId", devices[4]["id"]}}), nullptr);
  // With `close` false the session stays open at the hub and its record stays stored, which is
  // what lets the next start resume it.
  EXPECT_EQ(bridge().ok("remote_stop", {{"window", "main"}, {"close", false}}), nullptr);

  // emplace destroys the old bridge before it builds the new one.
  bridge_.emplace(pairing_config());  // the editor starts again
  Json info = start(5);
  ASSERT_TRUE(info.is_object()) << info.dump();
  EXPECT_EQ(hub_.control("sessions").size(), 1u);  // resumed, not a new session
  EXPECT_EQ(info["keyring"], true);  // the record is in the keyring, the panel says nothing more
  // Nine devices were paired and one revoked, which leaves eight.
  EXPECT_EQ(info["devices"].size(), 8u);
  for (const auto& d : info["devices"]) EXPECT_NE(d["deviceId"], devices[4]["id"]);
  until(5, "status", "online");
  // The revoked device's requests are no longer heard.
  hub_.control("request", {{"device", devices[4]["id"]}, {"request", {{"type", "stop"}}}});
  // The order matters: the revoked device asked first, so when this later request has arrived, the
  // earlier one would have been seen too. The count of one below relies on that.
  hub_.control("request", {{"device", devices[0]["id"]}, {"request", {{"type", "stop"}}}});
  auto records = until(5, "request");
  int requests = 0;
  for (const auto& r : records) requests += r["kind"] == "request";
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(find(records, "request")->at("deviceId"), devices[0]["id"]);
  bridge().ok("remote_stop", {{"window", "main"}, {"close", true}});
}

TEST(PairingHubHttp, RefusalsInTheHubsWords) {
  // The expected text depends on the shape of the body. An error object with both fields gives "C:
  // M"; an error that is a string is followed by the whole body; with just a message, or with
  // plain text, "refused" stands in front.
  struct Case {
    long status;
    const char* body;
    const char* message;
  } cases[] = {
      {404, R"({"error":{"rudi":"C","message":"M"}})", "C: M"},
      {401, R"({"error":"S"})", "S: {\"error\":\"S\"}"},
      {403, R"({"error":{"message":"M"}})", "refused: M"},
      {500, "plain text", "refused: plain text"},
      {400, R"({"message":"M"})", "refused: M"},
  };
  for (const auto& c : cases) {
    CommandError e = remote::hub_refusal(c.status, c.body);
    // The field is a C string, so its contents are compared and not its address.
    EXPECT_STREQ(e.rudi, "remote.refused");
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.detail, "HTTP " + std::to_string(c.status) + ": " + c.message);
  }
  EXPECT_EQ(remote::hub_socket_address("https://h:8443/remote/v1"), "wss://h:8443/remote/v1/ws");
}

// The socket task on its own, with short silence limits: a hub whose only traffic is WebSocket
// pings keeps the connection; once the pings stop, the silence is noticed.
TEST(PairingSocket, PingFramesAloneKeepTheConnectionAlive) {
  TempDir dir;
  PairingHub hub(dir.path());
  std::string secret = remote::generate_executor_secret();
  // The session is created directly at the hub, without remote_start, so that the socket task can
  // be given its own time limits below.
  auto answer = remote::remote_hub_request(remote::HubHttp{"test", hub.ca_file()}, hub.address() + "/sessions",
                                           std::nullopt,
                                           Json{{"executor_public_key", remote::public_jwk(*remote::executor_public_key(secret))}});
  ASSERT_TRUE(answer) << answer.error().message;

  // The mutex guards `states`, which the event sink fills and this thread reads. Both are captured
  // by reference, so the task has to be joined before they go out of scope.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> states;
  auto table = std::make_shared<remote::RemoteTable>();
  remote::LiveSession session;
  session.saved.hub = hub.address();
  session.saved.session_id = (*answer)["session_id"].get<std::string>();
  session.saved.executor_token = (*answer)["executor_token"].get<std::string>();
  session.events = std::make_shared<remote::EventSink>([&](std::string text) {
    auto record = parse_json(text);
    std::lock_guard lock(mutex);
    if (record && (*record)["kind"] == "status") states.push_back((*record)["state"].get<std::string>());
    changed.notify_all();
  });
  // Nothing is stored: reading finds no secret, writing reports success and removing does nothing,
  // so the test needs no keyring.
  remote::SecretAccess store{[](const std::string&) { return std::optional<std::string>(); },
                             [](const std::string&, const std::string&) { return SecretKept::Keyring; },
                             [](const std::string&) {}};
  // Silence is a pause of the pings far longer than a loaded machine holds up the hub or the task.
  constexpr int kSilenceMs = 3000;
  // The link state and the event sink are taken from `session` before it is moved into the table.
  // The entry in turn is there before the thread starts, because a task that finds no entry ends.
  remote::HubSocketArgs args{store, "main", table, session.link.state(), session.events, hub.ca_file(), 100, kSilenceMs};
  table->sessions.emplace("main", std::move(session));
  std::thread task([args]() mutable { remote::run_hub_socket(std::move(args)); });
  // Takes no lock itself; it is called from the wait conditions, which run with the mutex held.
  auto count = [&](const std::string& state) { return std::count(states.begin(), states.end(), state); };

  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testing_support::kHangLimit, [&] { return count("online") > 0; }));
  }
  hub.control("pings", {{"every", 200}});
  {
    // wait_for returns the condition's last value, so false means that 2 * 3000 ms passed without
    // an "offline".
    std::unique_lock lock(mutex);
    // Twice the silence limit: pings left uncounted would have let it run out.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(2 * kSilenceMs), [&] { return count("offline") > 0; }))
        << "a connection with pings was taken for silent";
  }
  hub.control("pings", {{"every", 0}});
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, testing_support::kHangLimit, [&] { return count("offline") > 0; }))
        << "a silent connection was not noticed";
  }
  {
    // The task uses the table from its own thread, hence the table's mutex. Removing the entry has
    // to come before the join, which would otherwise wait for a task with no reason to end.
    std::lock_guard lock(table->mutex);
    table->sessions.erase("main");  // the task ends at its next step
  }
  task.join();
}

TEST(PairingStart, RefusesHubAddressesThatAreNotHttps) {
  CommandBridge bridge(pairing_config());
  // Empty, blank, without a host, and the wrong scheme. The last one shows that the scheme is
  // compared with its case: capital letters are refused.
  for (const char* hub : {"", "  ", "https://", "http://h/remote/v1", "HTTPS://h"}) {
    Json error = bridge.error("remote_start", {{"window", "main"}, {"hub", hub}, {"events", 1}});
    EXPECT_EQ(error["rudi"], "remote.badHub") << hub;
  }
  // Without a session these three answer quietly, with false or null, whereas approving, sending a
  // blob or asking for a code gives "remote.off".
  EXPECT_EQ(bridge.ok("remote_publish", {{"window", "main"}, {"event", 1}}), false);
  EXPECT_EQ(bridge.ok("remote_deny", {{"window", "main"}, {"requestId", "r"}}), nullptr);
  EXPECT_EQ(bridge.ok("remote_revoke", {{"window", "main"}, {"deviceId", nullptr}}), nullptr);
}

}  // namespace
}  // namespace uvo
