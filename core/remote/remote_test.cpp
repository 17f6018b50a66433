// Pairing cryptography and session records. The device side is recomputed by Node's WebCrypto
// (ui/e2e/pairing/device.mjs), an implementation independent of ours.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/ai/requests.hpp"
#include "core/git/process.hpp"
#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/remote/crypto.hpp"
#include "core/remote/hub_messages.hpp"
#include "core/remote/session.hpp"
#include "tests/support/build_paths.hpp"

namespace uvo::remote {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Climbs from the test binary's directory towards the root and takes the first ancestor that holds
// the script, so the build directory may lie at any depth inside the source tree. The root itself
// is not looked at. An empty path means that nothing was found.
fs::path device_cli() {
  for (fs::path dir = testing_support::binary_dir(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (fs::exists(dir / "ui/e2e/pairing/device-cli.mjs")) return dir / "ui/e2e/pairing/device-cli.mjs";
  return {};
}

// Passes the input to the script as one JSON argument and parses what it prints. The EXPECT lines
// record a failure without ending the test, and the function then returns null; that is why
// callers follow with ASSERT_TRUE(is_object()) before they index the answer. Output that does not
// parse gives null as well.
Json node_device(const Json& input) {
  fs::path cli = device_cli();
  EXPECT_FALSE(cli.empty()) << "the device script is not beside the build";
  auto run = run_process(ProcessRun{{"node", cli.string(), input.dump()}});
  EXPECT_TRUE(run && run->status == 0) << (run ? run->err : "node did not start");
  if (!run || run->status != 0) return nullptr;
  auto parsed = parse_json(run->out);
  return parsed ? *parsed : Json(nullptr);
}

TEST(PairingCrypto, AgreesWithWebCryptoDevice) {
  Json device = node_device({{"step", "new"}});
  ASSERT_TRUE(device.is_object());
  auto device_public = parse_device_jwk(device["publicJwk"]);
  ASSERT_TRUE(device_public);
  EXPECT_EQ(base64_encode(*device_public), device["publicRaw"].get<std::string>());

  std::string secret = generate_executor_secret();
  auto executor = executor_public_key(secret);
  ASSERT_TRUE(executor);
  std::string session_key = random_bytes(32);
  // The largest 32-bit value: the id is written into the associated data as decimal text, so a
  // signed or narrower conversion on either side would make the two sides disagree.
  const uint32_t key_id = 4294967295u;
  auto wrap = seal_for_device(secret, *device_public, "sess-1", "dev-1", key_id, session_key);
  ASSERT_TRUE(wrap);
  // Sizes in base64: a 12-byte nonce takes 12 / 3 * 4 = 16 characters; the 32-byte session key
  // plus the 16-byte GCM tag is 48 bytes, hence 64 characters.
  EXPECT_EQ(wrap->first.size(), 16u);
  EXPECT_EQ(wrap->second.size(), 64u);

  Saved saved;
  saved.session_id = "sess-1";
  saved.key_id = key_id;
  saved.session_key = base64_encode(session_key);
  auto envelope = seal_executor_event(saved, Json{{"type", "state"}, {"text", "olá"}});
  ASSERT_TRUE(envelope);
  EXPECT_EQ(saved.sealed, 1u);
  std::string image = "\x89PNG\r\n\x1a\n-image-";
  std::string blob_nonce = random_bytes(12);
  auto blob = aes_gcm_seal(session_key, blob_nonce, image, blob_aad("sess-1", key_id));
  ASSERT_TRUE(blob);

  // The session key itself is not among the inputs: the device has to unwrap it with its private
  // key and the executor's public key. A right `sessionKey` in the answer therefore covers both
  // the key agreement and the wrap.
  Json out = node_device({{"step", "check"},
                          {"privateJwk", device["privateJwk"]},
                          {"executorRaw", base64_encode(*executor)},
                          {"sessionId", "sess-1"},
                          {"deviceId", "dev-1"},
                          {"keyId", key_id},
                          {"wrap", {{"nonce", wrap->first}, {"ciphertext", wrap->second}}},
                          {"request", {{"id", "0123456789abcdef"}, {"type", "stop"}}},
                          {"event", *parse_json(*envelope)},
                          {"blob", {{"nonce", base64_encode(blob_nonce)}, {"sealed", base64_encode(*blob)}}}});
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["code"], pairing_rudi(*executor, *device_public));
  // The code depends on the order of the two keys, executor first; a side that swapped them would
  // show the user another number.
  EXPECT_NE(out["code"], pairing_rudi(*device_public, *executor));
  EXPECT_EQ(out["sessionKey"], base64_encode(session_key));
  EXPECT_EQ(out["event"], (Json{{"type", "state"}, {"text", "olá"}}));
  EXPECT_EQ(out["blob"], base64_encode(image));

  const Json& request = out["request"];
  std::string nonce = request["nonce"], body = request["body"];
  auto opened = open_sealed_request(session_key, "sess-1", "dev-1", key_id, nonce, body);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*parse_json(*opened), (Json{{"id", "0123456789abcdef"}, {"type", "stop"}}));
  // Bound to its session, device and key id; the nonce must be 12 bytes.
  EXPECT_FALSE(open_sealed_request(session_key, "sess-2", "dev-1", key_id, nonce, body));
  // Each refusal changes one argument and leaves the rest right, so it can be put down to that
  // argument alone.
  EXPECT_FALSE(open_sealed_request(session_key, "sess-1", "dev-2", key_id, nonce, body));
  EXPECT_FALSE(open_sealed_request(session_key, "sess-1", "dev-1", 0, nonce, body));
  EXPECT_FALSE(open_sealed_request(session_key, "sess-1", "dev-1", key_id, base64_encode(std::string(11, 'n')), body));
  EXPECT_FALSE(open_sealed_request(session_key, "sess-1", "dev-1", key_id, nonce, base64_encode("short")));

  // Same session key, device and key id a second time: the nonce must be drawn anew, because
  // AES-GCM loses its protection when a nonce repeats under one key.
  auto again = seal_for_device(secret, *device_public, "sess-1", "dev-1", key_id, session_key);
  EXPECT_NE(again->first, wrap->first);
  EXPECT_NE(again->second, wrap->second);
}

TEST(PairingCrypto, DeviceKeysFromJwk) {
  Json device = node_device({{"step", "new"}});
  ASSERT_TRUE(device.is_object());
  Json jwk = device["publicJwk"];
  jwk["extra"] = 1;
  EXPECT_TRUE(parse_device_jwk(jwk));
  Json padded = jwk;
  padded["x"] = padded["x"].get<std::string>() + "=";
  EXPECT_TRUE(parse_device_jwk(padded));
  // Changes one member in a fresh copy of the good key and says whether it still parses, so the
  // cases below do not affect one another.
  auto with = [&](const char* member, Json value) {
    Json j = jwk;
    j[member] = std::move(value);
    return parse_device_jwk(j).has_value();
  };
  EXPECT_FALSE(with("kty", "ec"));
  EXPECT_FALSE(with("crv", "P-384"));
  // A P-256 coordinate is exactly 32 bytes; one byte less and one byte more are both refused.
  EXPECT_FALSE(with("x", base64url_encode(std::string(31, 'a'))));
  EXPECT_FALSE(with("x", base64url_encode(std::string(33, 'a'))));
  EXPECT_FALSE(with("y", jwk["x"]));  // both 32 bytes, not a point of the curve
  EXPECT_FALSE(with("x", 5));
  EXPECT_FALSE(parse_device_jwk(Json::array()));
  // 65 bytes with the leading 0x04 of an uncompressed point have the right shape, yet the
  // coordinates do not lie on the curve. Sealing must answer with nothing.
  EXPECT_FALSE(seal_for_device(generate_executor_secret(), std::string(65, '\x04'), "s", "d", 1, random_bytes(32)));
}

TEST(PairingCrypto, CodesAndAssociatedData) {
  // The exact bytes matter: both sides build these strings on their own, and GCM refuses a message
  // when they differ in one character. Key ids are unsigned decimals, so 4294967295 must not turn
  // into -1.
  EXPECT_EQ(wrap_aad("d", 0), "uvo-pairing-1/wrap|d|0");
  EXPECT_EQ(request_aad("s", "d", 4294967295u), "s|d|request|4294967295");
  EXPECT_EQ(event_aad("s", 7), "s|executor|event|7");
  EXPECT_EQ(blob_aad("s", 2), "uvo-pairing-1/blob|s|2");
  // Six digits with leading zeros, whatever the digest.
  for (int i = 0; i < 50; ++i) {
    std::string code = pairing_rudi(random_bytes(65), random_bytes(65));
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(PairingRecords, SavedReadsBothFormsAndRefusesDamage) {
  Saved s;
  s.hub = "https://h/remote/v1";
  s.session_id = "sid";
  s.executor_token = "tok";
  s.executor_secret = base64_encode(std::string(32, 'e'));
  s.key_id = 3;
  s.session_key = base64_encode(std::string(32, 'k'));
  s.devices["b"] = {"Phone B", "PB"};
  s.devices["a"] = {"Phone A", "PA"};
  s.expires_at = "2030-01-01T00:00:00Z";
  s.sealed = 9;
  std::string text = write_saved(s);
  EXPECT_EQ(text.substr(0, text.find("\"executor_secret\"")), R"({"hub":"https://h/remote/v1","session_id":"sid","executor_token":"tok",)");
  EXPECT_LT(text.find("\"a\":{\"name\":\"Phone A\",\"public\":\"PA\"}"), text.find("\"b\":"));
  auto back = read_saved(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(write_saved(*back), text);

  std::string array = R"(["https://h","sid","tok","ES","1","KEY",{"d":["n","p"]},""])";
  EXPECT_FALSE(read_saved(array));  // key_id must be a number
  array = R"(["https://h","sid","tok","ES",1,"KEY",{"d":["n","p"]},"",4])";
  auto from_array = read_saved(array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->devices.at("d").public_key, "p");
  EXPECT_EQ(from_array->sealed, 4u);

  Json object = *parse_json(text);
  object.erase("sealed");
  EXPECT_EQ(read_saved(object.dump())->sealed, 0u);
  for (const char* required : {"hub", "devices", "key_id", "session_key"}) {
    Json missing = object;
    missing.erase(required);
    EXPECT_FALSE(read_saved(missing.dump())) << required;
  }
  Json negative = object;
  negative["key_id"] = -1;
  EXPECT_FALSE(read_saved(negative.dump()));
  // Drops the closing brace and adds a second `hub`. Taking either value would be a guess, so the
  // whole record is refused.
  std::string repeated = text.substr(0, text.size() - 1) + R"(,"hub":"https://other"})";
  EXPECT_FALSE(read_saved(repeated));
  EXPECT_FALSE(read_saved(R"({"hub":"x","devices":{"d":{"name":"n","name":"m","public":"p"}}})"));
  EXPECT_FALSE(read_saved(text + " x"));
}

TEST(PairingRecords, SessionKeysAndFields) {
  EXPECT_TRUE(decode_session_key(base64_encode(std::string(32, '\xfb'))));
  EXPECT_FALSE(decode_session_key(base64_encode(std::string(31, 'a'))));
  EXPECT_FALSE(decode_session_key(base64_encode(std::string(33, 'a'))));
  // Bytes 0xfb encode to groups of `+/v7`, so the text holds both characters in which the two
  // base64 alphabets differ. Rewritten to `-` and `_` it must be refused.
  std::string url_safe = base64_encode(std::string(32, '\xfb'));
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_FALSE(decode_session_key(url_safe));
  EXPECT_EQ(json_string_field(Json{{"a", 1}}, "a"), "");
  EXPECT_EQ(json_string_field(Json{{"a", nullptr}}, "a"), "");
  EXPECT_EQ(json_string_field(Json("x"), "a"), "");
  EXPECT_EQ(json_string_field(Json{{"a", "t"}}, "a"), "t");
}

// The expected values show where the parser is loose and where it is strict. Fields have no range
// check and simply carry over: month 13 of 1970 is January 1971, 365 days on, and 01:-5:00 is 60 -
// 5 = 55 minutes. Fractions are cut to milliseconds, not rounded. Offsets, a lower-case z, missing
// seconds and results before 1970 give nothing.
TEST(PairingRecords, HubTimestamps) {
  const uint64_t day = 86'400'000;
  struct Case {
    const char* text;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-02T00:00:00Z", day},
      {" \n2024-02-29T12:34:56Z\t", 1709210096000},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.123456Z", 123},
      {"1970-01-01T00:00:00.0Z", 0},
      {"1970-01-01T00:00:00.05Z", 50},
      {"+1970-01-01T00:00:00Z", 0},
      {"1970-13-01T00:00:00Z", 365 * day},
      {"1970-01-01T24:00:00Z", day},
      {"1970-01-01T01:-5:00Z", 55 * 60'000},
      {"1970-01-01T00:00:00+02:00", std::nullopt},
      {"1970-01-01 00:00:00Z", std::nullopt},
      {"1970-01-01T00:00Z", std::nullopt},
      {"1970-01-01T00:00:00z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00.\xc3\xa9\xc3\xa9Z", std::nullopt},
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_millis(c.text), c.ms) << c.text;
  // Day -1 plus 24 hours is 0: the sign is checked on the final sum, not on the date alone.
  EXPECT_EQ(parse_utc_millis("1970-01-01T00:00:00Z"), parse_utc_millis("1969-12-31T24:00:00Z"));
  (void)parse_utc_millis("9223372036854775807-01-01T00:00:00Z");  // overflow: any answer, no stop
}

TEST(PairingRecords, HubAddressesAndSessionInfo) {
  struct Case {
    const char* hub;
    const char* url;
  } cases[] = {
      {"https://h.example/remote/v1", "https://h.example/remoto#C"},
      {"https://h.example/remote/v1/", "https://h.example/remoto#C"},
      {"https://h.example/remote/v1/remote/v1", "https://h.example/remoto#C"},
      {"https://h.example/other", "https://h.example/other/remoto#C"},
      {"/remote/v1", "/remoto#C"},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_url(c.hub, "C"), c.url) << c.hub;
  std::string normalized;
  EXPECT_EQ(normalize_hub("  https://h/remote/v1/// ", &normalized), "https://h/remote/v1");
  EXPECT_FALSE(normalize_hub("https://", &normalized));
  EXPECT_EQ(normalized, "https:");
  EXPECT_FALSE(normalize_hub("http://h"));
  EXPECT_FALSE(normalize_hub("HTTPS://h"));
  EXPECT_FALSE(normalize_hub("  "));

  Saved s;
  s.hub = "https://h/remote/v1";
  s.session_id = "sid";
  EXPECT_EQ(dump_json(session_info(s, std::nullopt, false)),
            R"({"sessionId":"sid","expiresAt":"","pairRudi":null,"pairExpiresAt":null,"devices":[],"pairUrl":null,"keyring":false})");
  s.devices["z"] = {"Zed", "P"};
  s.devices["a"] = {"Ay", "P"};
  EXPECT_EQ(dump_json(session_info(s, std::make_pair(std::string("123456"), std::string("T")), true)),
            R"({"sessionId":"sid","expiresAt":"","pairRudi":"123456","pairExpiresAt":"T","devices":[{"deviceId":"a","name":"Ay"},{"deviceId":"z","name":"Zed"}],"pairUrl":"https://h/remoto#123456","keyring":true})");
}

TEST(PairingRecords, EventRecordsAndEnvelope) {
  EXPECT_EQ(status_event("online", std::nullopt), R"({"kind":"status","state":"online","message":null})");
  EXPECT_EQ(status_event("closed", std::string()), R"({"kind":"status","state":"closed","message":""})");
  EXPECT_EQ(device_request_event("r", "d", "n", "012345", std::nullopt, std::string("ua")),
            R"({"kind":"deviceRequest","requestId":"r","deviceId":"d","deviceName":"n","rudi":"012345","ip":null,"userAgent":"ua"})");
  // Only the body is put in key order (a before z); the outer members keep the order in which they
  // were written.
  EXPECT_EQ(request_event("d", "n", Json{{"z", 1}, {"a", 2}}),
            R"({"kind":"request","deviceId":"d","deviceName":"n","body":{"a":2,"z":1}})");
  EXPECT_EQ(send_hub_control(Json{{"type", "revoke_all"}}), R"({"body":{"type":"revoke_all"},"kind":"control","v":1})");

  Saved s;
  s.session_id = "sid";
  s.session_key = "not-a-key";
  // A key that does not decode gives no envelope and leaves the counter alone: `sealed` counts
  // messages that were really sealed.
  EXPECT_FALSE(seal_executor_event(s, "x"));
  EXPECT_EQ(s.sealed, 0u);
  s.session_key = base64_encode(std::string(32, 'k'));
  auto one = seal_executor_event(s, "x");
  auto two = seal_executor_event(s, "x");
  ASSERT_TRUE(one && two);
  Json a = *parse_json(*one), b = *parse_json(*two);
  EXPECT_NE(a["nonce"], b["nonce"]);
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "device", "key_id", "kind", "nonce", "session", "v"}));
  // Opens the first envelope with the raw key. The record's key_id was not set above, so the 1 in
  // the associated data is the value a new Saved starts with.
  auto opened = aes_gcm_open(std::string(32, 'k'), *base64_decode(a["nonce"].get<std::string>()),
                             *base64_decode(a["body"].get<std::string>()), event_aad("sid", 1));
  EXPECT_EQ(opened, "\"x\"");
}

TEST(PairingRecords, ImageTypesFromTheFirstBytes) {
  struct Case {
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"", "image/png"},
      {"\xff", "image/png"},
      {"\xff\xd8", "image/jpeg"},
      {"\xff\x01zz", "image/png"},
      {"\x89PNG", "image/png"},
      {"GIF", "image/gif"},
      {"RIFF1234WEBP", "image/webp"},
      {"RIFF1234WEB", "image/png"},
      {"BM", "image/png"},
  };
  // Two bytes are enough for JPEG and three for GIF, while WebP needs `WEBP` at offset 8, after
  // `RIFF` and four bytes of size. Unknown and empty input falls back to PNG.
  for (const auto& c : cases) EXPECT_EQ(sniff_image_mime(c.bytes), c.mime) << c.bytes;
}

// A credential store that keeps at most 1,280 UTF-16 units an entry, as the desktop's store does;
// it may also keep nothing while saying it did, or keep some entries only for the session.
struct LimitedStore {
  std::map<std::string, std::string> entries;
  // When set, writes report success and change nothing, which a caller can only find out by
  // reading back.
  bool refuse_all = false;
  std::string session_only;  // entries whose name contains it are kept only for the session
  // The three functions hold `this`, so the store has to outlive the access made from it and stay
  // where it is. Tests can flip the flags afterwards and the same access sees the change.
  SecretAccess access() {
    return {[this](const std::string& e) -> std::optional<std::string> {
              auto it = entries.find(e);
              return it == entries.end() ? std::nullopt : std::optional(it->second);
            },
            [this](const std::string& e, const std::string& v) {
              // Counts bytes, of which UTF-8 has at least as many as UTF-16 units, so this check
              // is never looser than the limit it models. A refused write leaves the former value
              // in place.
              if (v.size() > 1280) return SecretKept::Not;
              if (!refuse_all) entries[e] = v;
              return !session_only.empty() && e.find(session_only) != std::string::npos ? SecretKept::Session
                                                                                       : SecretKept::Keyring;
            },
            [this](const std::string& e) { entries.erase(e); }};
  }
};

// Each device adds about 140 characters, 88 of them the base64 of a 65-byte key, so one device
// fits a single entry and twelve do not.
Saved with_devices(size_t count) {
  Saved s;
  s.hub = "https://hub.example/remote/v1";
  s.session_id = "session-0123456789";
  s.executor_token = std::string(64, 't');
  s.executor_secret = base64_encode(std::string(32, 'e'));
  s.session_key = base64_encode(std::string(32, 'k'));
  for (size_t i = 0; i < count; ++i)
    s.devices["device-" + std::to_string(i)] = {"Telefone número " + std::to_string(i), base64_encode(std::string(65, 'p'))};
  return s;
}

TEST(PairingRecords, RevokedDeviceStaysOutWhenTheRecordOutgrowsOneEntry) {
  LimitedStore store;
  auto access = store.access();
  Saved big = with_devices(12);
  ASSERT_GT(write_saved(big).size(), 1280u);
  EXPECT_EQ(save_remote_session(access, "main", big), SecretKept::Keyring);
  auto loaded = load_remote_session(access, "main");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->devices.size(), 12u);

  big.devices.erase("device-3");  // revoked
  save_remote_session(access, "main", big);
  loaded = load_remote_session(access, "main");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->devices.contains("device-3"));

  // Back to one entry, and then a store that keeps nothing: never the older record.
  Saved small = with_devices(1);
  save_remote_session(access, "main", small);
  EXPECT_EQ(load_remote_session(access, "main")->devices.size(), 1u);
  save_remote_session(access, "main", big);
  store.refuse_all = true;
  big.devices.erase("device-4");
  // The store claims success here but still holds the record with device-4. save_remote_session
  // notices the difference on reading back, removes what is there and answers Not.
  EXPECT_EQ(save_remote_session(access, "main", big), SecretKept::Not);
  auto after = load_remote_session(access, "main");
  EXPECT_TRUE(!after || !after->devices.contains("device-4"));

  // One piece kept only for the session: the whole record lasts only as long.
  store.refuse_all = false;
  // Matches the entry `remote/main#2`, the second piece; the first piece and the head still go to
  // the keyring, and the weakest answer must win.
  store.session_only = "#2";
  EXPECT_EQ(save_remote_session(access, "main", big), SecretKept::Session);
  EXPECT_TRUE(load_remote_session(access, "main"));
  EXPECT_EQ(save_remote_session(access, "main", small), SecretKept::Keyring);
  store.session_only.clear();
  save_remote_session(access, "main", big);
  delete_remote_session(access, "main");
  EXPECT_TRUE(store.entries.empty());
}

// Records are written after the table's lock is released, so two writes may finish out of order:
// the one taken later stays, a removal included.
TEST(PairingRecords, ALateTicketNeverReplacesANewerRecord) {
  LimitedStore store;
  auto access = store.access();
  RemoteTable table;
  // Tickets carry rising numbers, so `newer` outranks `older` for the same window whatever the
  // order in which they are carried out.
  SaveTicket older = take_save_ticket(table, "main", with_devices(2));
  SaveTicket newer = take_save_ticket(table, "main", with_devices(1));
  SaveTicket other = take_save_ticket(table, "side", with_devices(3));
  EXPECT_EQ(carry_out(table, access, newer), SecretKept::Keyring);
  EXPECT_EQ(carry_out(table, access, older), std::nullopt);
  EXPECT_EQ(load_remote_session(access, "main")->devices.size(), 1u);
  EXPECT_EQ(carry_out(table, access, other), SecretKept::Keyring);  // windows apart

  // A removal is a ticket without a record. It is carried out first here, and the earlier save
  // must not bring the session back.
  SaveTicket before_removal = take_save_ticket(table, "main", with_devices(2));
  SaveTicket removal = take_save_ticket(table, "main", std::nullopt);
  carry_out(table, access, removal);
  EXPECT_EQ(carry_out(table, access, before_removal), std::nullopt);
  EXPECT_FALSE(load_remote_session(access, "main"));
  EXPECT_EQ(load_remote_session(access, "side")->devices.size(), 3u);
}

}  // namespace
}  // namespace uvo::remote
