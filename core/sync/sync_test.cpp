/*
 * Pins the sync code's outward behaviour from the inside out: cryptography first, then canonical
 * JSON and sealed records, then vault headers and keys, then merging and the saved state. JSON
 * literals reach the code under test through the strict reader and parse(), so number forms such
 * as 1e3 and 1000.0 arrive as they would from a file. Tests share no mutable state and can run in
 * any order; each builds its own keys, headers and records with the small helpers. Exact texts,
 * sizes and error kinds are compared on purpose, because other copies of the vault depend on the
 * stored form.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/sync/merge.hpp"
#include "core/sync/records.hpp"
#include "core/sync/strict_json.hpp"
#include "core/sync/vault.hpp"

namespace uvo::sync {
namespace {

// Reads two digits at a time. The bound i + 1 < size drops an odd last digit instead of reading
// past the end, and empty input gives empty bytes; a pair that does not start with a hex digit
// makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The text must hold at least k.size() bytes, 64 digits for a 32-byte key: memcpy copies that many
// whatever the decoded length.
VaultKey key_of(std::string_view hex) {
  VaultKey k;
  std::memcpy(k.data(), unhex(hex).data(), k.size());
  return k;
}

// Every byte is `fill`, so two different fills give two different keys, as the wrong-key checks
// need.
VaultKey test_key(unsigned char fill) {
  VaultKey k;
  k.fill(fill);
  return k;
}

// The expectation does not stop the test: a text that cannot be read is reported, and the caller
// goes on with a JSON null. The depth limit of 200 is this helper's own and looser than the
// payload reader's 127.
nlohmann::json parse(std::string_view text) {
  auto node = read_strict_json(text, 200);
  EXPECT_TRUE(node) << text;
  return node ? to_json(*node) : nullptr;
}

// Published AES-256-GCM vectors: an all-zero key with empty and one-block texts, and a
// four-block text under a non-zero key and nonce.
TEST(SyncCrypto, AesGcmMatchesThePublishedVectors) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plain;
    // The ciphertext with its 16-byte tag directly behind it; for the empty plain text only the
    // tag's 32 digits remain.
    const char* cipher_and_tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    VaultKey key = key_of(c.key);
    std::string sealed = detail::seal_with_nonce(key, unhex(c.nonce), unhex(c.plain));
    // Sealed bytes are nonce, ciphertext and tag in that order, so sealing adds 12 + 16 = 28
    // bytes. The sizes checked further down (56, 60 and 80) all rest on this.
    EXPECT_EQ(to_hex(sealed), std::string(c.nonce) + c.cipher_and_tag);
    auto opened = open_bytes(key, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, unhex(c.plain));
  }
}

// RFC 9106, section 5.3.
TEST(SyncCrypto, Argon2idMatchesTheRfcVector) {
  // Password, salt, secret and associated data of 32, 16, 8 and 12 bytes, then the cost: 32 KiB, 3
  // passes, 4 lanes and a tag of 32 bytes.
  auto tag = detail::argon2id(std::string(32, '\x01'), std::string(16, '\x02'), std::string(8, '\x03'), std::string(12, '\x04'),
                              32, 3, 4, 32);
  ASSERT_TRUE(tag);
  EXPECT_EQ(to_hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(SyncCrypto, OpeningRefusesShortAndAlteredBytes) {
  VaultKey key = test_key(7);
  // A nonce and a tag alone take 28 bytes, so 27 can be refused by length, without the key having
  // a say.
  EXPECT_EQ(open_bytes(key, std::string(27, 'x')).error().text(), "damaged file: too short");
  std::string sealed = seal_bytes(key, "hello");
  EXPECT_NE(seal_bytes(key, "hello"), sealed);  // a nonce of its own each time
  // One bit in each part of the 12 + 5 + 16 = 33 bytes: 0 lies in the nonce, 12 is the first
  // ciphertext byte, the last belongs to the tag. GCM cannot tell altered bytes from a wrong key,
  // hence WrongSecret for both.
  for (size_t at : {size_t{0}, size_t{12}, sealed.size() - 1}) {
    std::string bent = sealed;
    bent[at] ^= 1;
    EXPECT_EQ(open_bytes(key, bent).error().kind, VaultError::Kind::WrongSecret) << at;
  }
  EXPECT_EQ(open_bytes(test_key(8), sealed).error().message_key(), "sync.wrongSecret");
}

TEST(SyncCrypto, Base64DecodingIsStrict) {
  // Lengths 0 to 6 reach each padding case: none, one and two equals signs.
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) EXPECT_EQ(*base64_decode_strict(base64_encode(bytes)), bytes);
  // Besides missing padding, whitespace and the URL alphabet, spare bits must be zero: "Zg==" is
  // the one spelling of "f", while "Zh==" would decode to the same byte with a leftover bit set.
  // Accepting it would give one value two texts.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9", "Zh==", "Zm9=", "Z===", "Zm=v", "Zm9-", "Zm9_"})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
}

TEST(SyncRecords, CanonicalJsonAsATable) {
  // Doubles keep a fraction or an exponent, so 1.0 never turns into the integer 1. The plain form
  // runs from 0.00001 up to below 1e16. Integers outside the 64-bit ranges, such as
  // 18446744073709551616 (2^64), become doubles, and so does -0, which no integer can hold. Names
  // are sorted by bytes, which puts "B" before "a" and the two-byte letter last; only control
  // characters, quotes and backslashes need escapes, so 0x7f and non-ASCII text stay raw.
  struct Case {
    const char* input;
    const char* canonical;
  } cases[] = {
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {"10000000000000000.0", "1e+16"},
      {"0.000001", "1e-6"},
      {"0.00001", "0.00001"},
      {"0.00000015", "1.5e-7"},
      {"-0", "-0.0"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"1e15", "1000000000000000.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"{\"b\":1,\"a\":2,\"B\":3,\"\xc3\xa4\":4}", "{\"B\":3,\"a\":2,\"b\":1,\"\xc3\xa4\":4}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"\"\\t\\u001f/\\u007f\\u00e9\"", "\"\\t\\u001f/\x7f\xc3\xa9\""},
      {"[ true , null , [ ] , { } ]", "[true,null,[],{}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(parse(c.input)), c.canonical) << c.input;
  // The hash follows the canonical text: both inputs become {"n":1000.0,"s":"x"}, so spacing,
  // member order and number spelling do not count as a change when merging.
  EXPECT_EQ(record_hash(parse("{\"n\": 1e3, \"s\": \"x\"}")), record_hash(parse("{\"s\":\"x\",\"n\":1000.0}")));
  EXPECT_EQ(record_hash(parse("\"x\"")).size(), 32u);
  EXPECT_NE(record_hash(parse("\"x\"")), record_hash(parse("\"y\"")));
}

DeviceInfo me() { return {"dev-a", "Desk", "linux", "1.0", 5}; }

TEST(SyncRecords, SealedRecordsRoundTrip) {
  VaultKey key = test_key(1);
  DeviceFile empty = seal_records(key, "k1", me(), {});
  // The empty payload is {"records":[]}, 14 bytes. Sealing makes it 14 + 28 = 42, and base64 turns
  // 42 bytes into 56 characters without any padding.
  EXPECT_EQ(payload_text({}).size(), 14u);
  EXPECT_EQ(empty.data.size(), 56u);
  EXPECT_TRUE(open_sealed_records(key, "k1", empty)->empty());

  // The largest 64-bit time has to survive unrounded, which it would not as a double, and a
  // deleted record carries null data.
  std::vector<Record> records = {
      {"connection", "c1", 18446744073709551615ull, "dev-a", false, parse("{\"host\":\"h\",\"port\":22}")},
      {"theme", "t.json", 3, "dev-b", true, nullptr},
  };
  DeviceFile file = seal_records(key, "k1", me(), records);
  EXPECT_EQ(file.format, 1u);
  EXPECT_EQ(file.device, me());
  EXPECT_EQ(*open_sealed_records(key, "k1", file), records);
  EXPECT_NE(seal_records(key, "k1", me(), records).data, file.data);

  // Key ids are compared with case, and a different id is reported as OtherKey even though the key
  // itself would open the data.
  EXPECT_EQ(open_sealed_records(key, "K1", file).error().kind, VaultError::Kind::OtherKey);
  DeviceFile newer = file;
  newer.format = 2;
  // Both the format and the key id are wrong here; Newer has to win, so the format is checked
  // before the id. Format 0 below is accepted: only formats above the known one are refused.
  EXPECT_EQ(open_sealed_records(key, "other", newer).error().kind, VaultError::Kind::Newer);
  newer.format = 0;
  EXPECT_TRUE(open_sealed_records(key, "k1", newer));
  DeviceFile unpadded = empty;
  // The 56 characters hold no equals sign, so this removes a data character. 55 is not a multiple
  // of four, and the fault is Corrupt, not WrongSecret.
  unpadded.data.pop_back();
  EXPECT_EQ(open_sealed_records(key, "k1", unpadded).error().kind, VaultError::Kind::Corrupt);
}

TEST(SyncRecords, PayloadReaderAsATable) {
  // Records and the payload itself may be written as objects or as arrays in field order, where
  // `deleted` and `data` can be left off but a seventh element is refused. Unknown members of
  // objects are skipped, while a repeated known name is a fault. `updated` must be written as an
  // unsigned integer: 1.0 and 1e3 are refused despite their whole value.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"records":[{"kind":"k","id":"i","updated":1,"device":"d","deleted":false,"data":null}]})", true},
      {R"({"records":[["k","i",1,"d"]],"extra":{"x":[1]}})", true},
      {R"([[["k","i",1,"d",true,{"a":1}]]])", true},
      {R"({"records":[{"kind":"k","id":"i","updated":18446744073709551615,"device":"d","other":1}]})", true},
      {R"({"records":[{"kind":"k","id":"i","updated":1.0,"device":"d"}]})", false},
      {R"({"records":[{"kind":"k","id":"i","updated":1e3,"device":"d"}]})", false},
      {R"({"records":[{"kind":"k","id":"i","updated":-1,"device":"d"}]})", false},
      {R"({"records":[{"kind":"k","id":"i","updated":"1","device":"d"}]})", false},
      {R"({"records":[{"kind":"k","id":"i","updated":1,"device":"d","deleted":null}]})", false},
      {R"({"records":[{"kind":"k","kind":"k","id":"i","updated":1,"device":"d"}]})", false},
      {R"({"records":[{"id":"i","updated":1,"device":"d"}]})", false},
      {R"({"records":[["k","i",1,"d",false,null,7]]})", false},
      {R"({"records":[],"records":[]})", false},
      {R"({"records":[]} x)", false},
      {R"({})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_payload(c.text).has_value(), c.ok) << c.text;

  auto read = read_payload(R"({"records":[{"kind":"k","id":"i","updated":1,"device":"d","deleted":false,"data":null,"x":2}]})");
  ASSERT_TRUE(read);
  // Writing leaves out what equals the default (`deleted` false, `data` null), and the unknown
  // member "x" does not survive the round trip.
  EXPECT_EQ(payload_text(*read), R"({"records":[{"kind":"k","id":"i","updated":1,"device":"d"}]})");
  // The position of a fault, and nothing of the payload's own text in the detail.
  auto bad = read_payload("{\"records\":[\n{\"kind\":\"secret value\",\"id\":\"i\",\"updated\":1.5,\"device\":\"d\"}]}");
  ASSERT_FALSE(bad);
  // The position is where the value begins: on the second line `"updated":` ends at column 42, so
  // 1.5 starts at 43.
  EXPECT_EQ(bad.error().text(), "damaged file: invalid type for `updated`, expected u64 at line 2 column 43");
  EXPECT_EQ(bad.error().text().find("secret value"), std::string::npos);

  // 127 levels in all: a record's data may nest 124.
  auto nested = [](size_t levels) {
    // The payload object, the records array and the record take three levels, so 124 brackets
    // reach 127 and 125 go one over.
    return R"({"records":[{"kind":"k","id":"i","updated":1,"device":"d","data":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]}";
  };
  EXPECT_TRUE(read_payload(nested(124)));
  EXPECT_FALSE(read_payload(nested(125)));
  // The text is unfinished anyway; the point is that reading stops at the limit and returns a
  // fault instead of recursing 100000 levels deep.
  EXPECT_FALSE(read_payload(std::string(100000, '[')));
}

// The 60 bytes are the size of a sealed 32-byte vault key (12 + 32 + 16), but nothing is really
// sealed in them, so this header serves the text tests and cannot be unlocked. The quotes in the
// device name make the writer escape.
Header sample_header() {
  Kdf kdf{19456, 2, 1, base64_encode(std::string(16, 's'))};
  return Header{1, "0123456789abcdef", 1700000000000, "Desk \"one\"", Wrapped{kdf, base64_encode(std::string(60, 'k'))},
                Wrapped{kdf, base64_encode(std::string(60, 'r'))}};
}

TEST(SyncVault, HeaderTextRoundTripsAndRefusesWhatItMust) {
  Header h = sample_header();
  std::string text = header_text(h);
  EXPECT_EQ(text.substr(0, 18), "{\n  \"format\": 1,\n ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(*read_header_text(text), h);
  EXPECT_EQ(*read_header_text(" \n" + text + "\r\n \t"), h);

  // Changes a copy, and only the first match: "m_kib" occurs in both wraps, and the earlier one is
  // altered. A pattern that is not found is reported, and then replace throws because the position
  // is npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  EXPECT_EQ(*read_header_text(with("\"format\": 1,", "\"format\": 1, \"extra\": [1, {\"a\": 2}],")), h);
  Header two = h;
  two.format = 2;
  // A newer format still reads as a header; refusing it is left to the unlock functions, which
  // answer Newer.
  EXPECT_EQ(*read_header_text(with("\"format\": 1,", "\"format\": 2,")), two);

  // Each message is searched for as a part of the error. Renaming "recovery" to an unknown name
  // shows up as a missing field, since unknown names are skipped; 4294967296 is 2^32, one more
  // than 32 bits hold; a byte order mark counts as text before the value.
  struct Case {
    std::string text;
    const char* message;
  } refused[] = {
      {with("\"key_id\"", "\"key_id\": \"x\", \"key_id\""), "duplicate field `key_id`"},
      {with(",\n  \"recovery\"", ", \"other\""), "missing field `recovery`"},
      {with("\"created\": 1700000000000", "\"created\": -1"), "invalid type for `created`"},
      {with("\"m_kib\": 19456", "\"m_kib\": 65536.5"), "invalid type for `m_kib`"},
      {with("\"p\": 1", "\"p\": \"1\""), "invalid type for `p`"},
      {with("\"m_kib\": 19456", "\"m_kib\": 4294967296"), "out of range"},
      {text + " {}", "trailing characters"},
      {"\xef\xbb\xbf" + text, "expected value"},
      {"", "EOF"},
  };
  for (const auto& c : refused) {
    auto r = read_header_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(SyncVault, DerivationRefusesParametersOutOfRange) {
  std::string salt = base64_encode(std::string(16, 's'));
  // Memory must be at least 8 KiB per lane: 7 fails for one lane and 15 for two, which need 16.
  // The lane count is judged before that rule, as 64 KiB with 0x1000000 lanes reports the threads.
  // The two upper limits bound the memory and time a header can demand. A null detail means that
  // only the kind is checked, here for a salt without its padding.
  struct Case {
    Kdf kdf;
    const char* detail;
  } cases[] = {
      {{7, 1, 1, salt}, "memory cost is too small"},
      {{15, 1, 2, salt}, "memory cost is too small"},
      {{64, 1, 0, salt}, "not enough threads"},
      {{64, 1, 0x1000000, salt}, "too many threads"},
      {{64, 0, 1, salt}, "time cost is too small"},
      {{64, 1, 1, base64_encode("four")}, "salt is too short"},
      {{64, 1, 1, "c2FsdA"}, nullptr},
      {{kMaxKdfMemoryKib + 1, 1, 1, salt}, "memory cost is too large"},
      {{64, kMaxKdfPasses + 1, 1, salt}, "time cost is too large"},
  };
  for (const auto& c : cases) {
    auto r = derive_wrapping_key("pw", c.kdf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VaultError::Kind::Corrupt);
    if (c.detail) EXPECT_EQ(r.error().detail, c.detail);
  }
  EXPECT_TRUE(derive_wrapping_key("pw", {64, 1, 1, salt}));
}

TEST(SyncVault, AVaultOpensWithItsPasswordAndTheRecoveryKeyHoweverTyped) {
  auto made = create_vault("correct horse", "Desk", 42);
  ASSERT_TRUE(made);
  const Header& h = made->header;
  EXPECT_EQ(h.format, 1u);
  EXPECT_EQ(h.key_id.size(), 16u);
  EXPECT_EQ(h.key_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h.created, 42u);
  // The password wrap costs more memory than the recovery wrap, whose secret is a long random code
  // and not something a person chose.
  EXPECT_EQ(h.password.kdf.m_kib, 65536u);
  EXPECT_EQ(h.recovery.kdf.m_kib, 19456u);
  // 80 characters are the 60 bytes of a sealed 32-byte key; the salt's 24 are 16 bytes with
  // padding.
  EXPECT_EQ(h.password.key.size(), 80u);
  EXPECT_EQ(h.password.kdf.salt.size(), 24u);
  const std::string& code = made->recovery;
  // Eight groups of four characters and seven dashes, 32 + 7 = 39, with dashes at 4, 9 and so on
  // up to 34.
  ASSERT_EQ(code.size(), 39u);
  for (size_t i = 4; i < 39; i += 5) EXPECT_EQ(code[i], '-');

  EXPECT_EQ(*unlock_with_password(h, "correct horse"), made->key);

  // However the key is typed, it reads as the same secret; a wrong character does not open.
  std::string plain;
  for (char c : code)
    if (c != '-') plain += c;
  std::string lower;
  for (char c : code) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Index 19 is the fourth dash; a space and a line break take its place, as when a code is copied
  // from two lines.
  std::string spaced = code.substr(0, 19) + " \n" + code.substr(20);
  std::string digits = plain;
  // Look-alike digits are read back as letters, which works only because the code itself does not
  // use 0, 1 or 8.
  for (char& c : digits) c = c == 'O' ? '0' : c == 'B' ? '8' : c == 'I' ? '1' : c;
  for (const std::string& typed : {code, lower, spaced, digits}) EXPECT_EQ(normalize_recovery_key(typed), plain) << typed;
  EXPECT_EQ(*unlock_with_recovery(h, lower), made->key);
  std::string wrong = plain;
  // Picks a letter that differs from the first one whatever it is, so the code stays well formed
  // and fails by its value alone.
  wrong[0] = wrong[0] == 'A' ? 'C' : 'A';
  EXPECT_EQ(unlock_with_recovery(h, wrong).error().kind, VaultError::Kind::WrongSecret);

  Header newer = h;
  newer.format = 2;
  EXPECT_EQ(unlock_with_recovery(newer, code).error().kind, VaultError::Kind::Newer);
  EXPECT_EQ(unlock_with_password(newer, "correct horse").error().kind, VaultError::Kind::Newer);

  // Rewrapping takes the vault key, not the old password, and seals that same key again. Data
  // sealed with it stays readable, while the old password stops working on the new header.
  auto changed = rewrap_password(h, made->key, "new one");
  ASSERT_TRUE(changed);
  EXPECT_EQ(unlock_with_password(*changed, "correct horse").error().kind, VaultError::Kind::WrongSecret);
  EXPECT_EQ(*unlock_with_password(*changed, "new one"), made->key);
  Header expected = h;
  expected.password = changed->password;
  EXPECT_EQ(*changed, expected);  // the recovery wrap, key id and dates kept
  EXPECT_EQ(*read_header_text(header_text(*changed)), *changed);

  // Equal arguments still give another key, id, recovery code and salt: all four are drawn anew
  // for each vault.
  auto other = create_vault("correct horse", "Desk", 42);
  ASSERT_TRUE(other);
  EXPECT_NE(other->key, made->key);
  EXPECT_NE(other->header.key_id, h.key_id);
  EXPECT_NE(other->recovery, code);
  EXPECT_NE(other->header.password.kdf.salt, h.password.kdf.salt);
}

TEST(SyncVault, AWrappedKeyOfTheWrongShapeIsDamaged) {
  VaultKey key = test_key(3);
  // The cost comes without a salt; wrapping adds one and stores it in the result's kdf, which the
  // later derivation from wrapped->kdf relies on.
  auto wrapped = wrap_vault_key("pw", key, {64, 1, 1});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*unwrap_vault_key("pw", *wrapped), key);
  Wrapped cut = *wrapped;
  cut.key.pop_back();
  EXPECT_EQ(unwrap_vault_key("pw", cut).error().kind, VaultError::Kind::Corrupt);
  // Valid base64 this time, but one byte short of nonce and tag. The detail is the bare reason;
  // text() puts "damaged file: " in front.
  cut.key = base64_encode(std::string(27, 'x'));
  EXPECT_EQ(unwrap_vault_key("pw", cut).error().detail, "too short");
  auto wrapping = derive_wrapping_key("pw", wrapped->kdf);
  // Sealed with the right wrapping key, so decryption succeeds and only the length check on the
  // opened bytes can refuse the 16-byte key.
  cut.key = base64_encode(seal_bytes(*wrapping, std::string(16, 'k')));
  EXPECT_EQ(unwrap_vault_key("pw", cut).error().detail, "vault key size");
}

// ---- merging

const std::vector<std::string> kKinds = {"connection", "theme"};
// Greater than the tombstone lifetime of 90 days (7,776,000,000 ms), so the unsigned subtractions
// below do not wrap.
constexpr uint64_t kNow = 100'000'000'000;

// Takes `deleted` last, unlike Record itself, so that live records can leave it out.
Record rec(std::string kind, std::string id, uint64_t updated, std::string device, nlohmann::json data, bool deleted = false) {
  return Record{std::move(kind), std::move(id), updated, std::move(device), deleted, std::move(data)};
}

TEST(SyncMerge, LocalChangesStateAndIncomingVersions) {
  std::vector<LocalItem> local = {{"connection", "same", "A"}, {"connection", "changed", "B2"}, {"other", "x", 1}};
  State state;
  // The state holds what was last seen, and comparing hashes finds local changes. "same" still
  // matches and keeps its time 10 and dev-b; "changed" went from B1 to B2 and is stamped kNow by
  // dev-a; "gone" has no local item any more and becomes a tombstone, also stamped kNow.
  state.items[record_key("connection", "same")] = {record_hash("A"), 10, "dev-b", false};
  state.items[record_key("connection", "changed")] = {record_hash("B1"), 10, "dev-b", false};
  state.items[record_key("connection", "gone")] = {record_hash("C"), 10, "dev-b", false};
  state.items[record_key("theme", "old-tomb")] = {"", kNow - 1000, "dev-c", true};
  std::vector<Record> incoming = {
      rec("connection", "same", 10, "dev-b", "A"),      // the same version: nothing to do
      rec("connection", "changed", 50, "dev-b", "B3"),  // older than the local change
      rec("connection", "gone", 5, "dev-b", "C"),       // older than the local deletion
      rec("connection", "new", 60, "dev-b", "N"),       // only elsewhere: created here
      rec("other", "x", 70, "dev-b", 2),                // a kind not synced here: carried only
  };
  auto m = merge_records(local, kKinds, state, incoming, "dev-a", kNow, false);

  std::vector<std::string> keys;
  for (const auto& r : m.records) keys.push_back(r.kind + "/" + r.id);
  // Records come out sorted by kind and then id, which the indexes below depend on. The old
  // tombstone is carried over from the state although no incoming record names it.
  EXPECT_EQ(keys, (std::vector<std::string>{"connection/changed", "connection/gone", "connection/new", "connection/same",
                                            "other/x", "theme/old-tomb"}));
  EXPECT_EQ(m.records[0], rec("connection", "changed", kNow, "dev-a", "B2"));
  EXPECT_EQ(m.records[1], rec("connection", "gone", kNow, "dev-a", nullptr, true));
  EXPECT_EQ(m.records[3], rec("connection", "same", 10, "dev-b", "A"));
  EXPECT_EQ(m.records[4], rec("other", "x", 70, "dev-b", 2));
  EXPECT_EQ(m.records[5], rec("theme", "old-tomb", kNow - 1000, "dev-c", nullptr, true));
  // Only "new" has to be written here: the other winners already match this computer, and
  // "other/x" is of a kind it does not sync, so its differing local value is left alone and no
  // state is kept for it.
  ASSERT_EQ(m.to_apply.size(), 1u);
  EXPECT_EQ(m.to_apply[0].id, "new");
  EXPECT_FALSE(m.state.items.contains(record_key("other", "x")));
  EXPECT_EQ(m.state.items.at(record_key("connection", "gone")), (Seen{"", kNow, "dev-a", true}));
  EXPECT_EQ(m.state.items.at(record_key("connection", "new")), (Seen{record_hash("N"), 60, "dev-b", false}));
}

TEST(SyncMerge, WinnersTiesTombstonesAndJoining) {
  // Equal times: the greater device id, whichever comes first.
  for (bool flip : {false, true}) {
    std::vector<Record> in = {rec("theme", "t", 5, "a", 1), rec("theme", "t", 5, "ab", 2)};
    if (flip) std::swap(in[0], in[1]);
    // With no kinds synced the records are merely carried, so the choice between the two is tested
    // without local items. "ab" is greater than "a", its prefix.
    EXPECT_EQ(merge_records({}, {}, {}, in, "me", kNow, false).records.at(0).device, "ab");
  }
  // Equal time and device: the earlier candidate stays.
  EXPECT_EQ(merge_records({}, {}, {}, {rec("theme", "t", 5, "a", 1), rec("theme", "t", 5, "a", 2)}, "me", kNow, false).records[0].data, 1);
  // Tombstone expiry at exactly 90 days.
  auto kept = merge_records({}, kKinds, {}, {rec("theme", "edge", kNow - kTombstoneLifetimeMs, "b", nullptr, true),
                                             rec("theme", "past", kNow - kTombstoneLifetimeMs - 1, "b", nullptr, true),
                                             rec("theme", "future", kNow + 5, "b", nullptr, true)},
                            "me", kNow, false);
  // The tombstone exactly at the lifetime stays, the one a millisecond older is dropped from
  // records and state alike, and one dated ahead of the clock counts as fresh. Nothing is applied,
  // as no local item exists to delete.
  ASSERT_EQ(kept.records.size(), 2u);
  EXPECT_EQ(kept.records[0].id, "edge");
  EXPECT_EQ(kept.records[1].id, "future");
  EXPECT_TRUE(kept.to_apply.empty());
  EXPECT_EQ(kept.state.items.size(), 2u);

  // Joining: local versions are stamped 1, so anything the vault has wins.
  std::vector<LocalItem> local = {{"connection", "both", "mine"}, {"connection", "deleted-there", "x"}, {"connection", "only-here", "y"}};
  auto joined = merge_records(local, kKinds, {}, {rec("connection", "both", 2, "b", "theirs"), rec("connection", "deleted-there", kNow - 10, "b", nullptr, true)},
                              "me", kNow, true);
  // Time 2 beats the local stamp of 1, and the tombstone deletes the local item. "only-here" has
  // no rival and enters the vault with time 1.
  ASSERT_EQ(joined.to_apply.size(), 2u);
  EXPECT_EQ(joined.to_apply[0], rec("connection", "both", 2, "b", "theirs"));
  EXPECT_TRUE(joined.to_apply[1].deleted);
  EXPECT_EQ(joined.records.back(), rec("connection", "only-here", 1, "me", "y"));
  // A copy that another computer stamped 1 itself (an export taken after its own join) still
  // wins over the local version, whichever device id is the greater; this computer's own copy
  // does not.
  for (const char* other : {"a", "zz"}) {
    auto tie = merge_records({{"connection", "c", "mine"}}, kKinds, {}, {rec("connection", "c", 1, other, "theirs")}, "me", kNow, true);
    ASSERT_EQ(tie.to_apply.size(), 1u) << other;
    EXPECT_EQ(tie.to_apply[0], rec("connection", "c", 1, other, "theirs"));
  }
  auto own = merge_records({{"connection", "c", "mine"}}, kKinds, {}, {rec("connection", "c", 1, "me", "old")}, "me", kNow, true);
  EXPECT_TRUE(own.to_apply.empty());
  // Without joining the device ids decide a tie as before.
  auto plain = merge_records({{"connection", "c", "mine"}}, kKinds, {}, {rec("connection", "c", kNow, "a", "theirs")}, "me", kNow, false);
  // Both sides have the time kNow, and "me" is greater than "a", so the local version stays.
  EXPECT_TRUE(plain.to_apply.empty());

  // Re-created with the same content after a deletion: a change of this computer.
  State tomb;
  tomb.items[record_key("theme", "t")] = {"", 3, "b", true};
  auto again = merge_records({{"theme", "t", "same"}}, kKinds, tomb, {}, "me", kNow, false);
  // The tombstone's hash is empty, so the existing item counts as changed and gets kNow. Keeping
  // the old time 3 would let the deletion stand against it.
  EXPECT_EQ(again.records[0].updated, kNow);
  // A state key without the separator: a kind with an empty id.
  State bare;
  bare.items["theme"] = {record_hash(1), 3, "b", false};
  auto empty_id = merge_records({}, kKinds, bare, {}, "me", kNow, false);
  EXPECT_EQ(empty_id.records[0], rec("theme", "", kNow, "me", nullptr, true));
  // Same content from another device: not applied, its time taken into the state.
  auto same = merge_records({{"theme", "s", "v"}}, kKinds, {}, {rec("theme", "s", kNow + 1, "z", "v")}, "me", kNow, false);
  // The incoming version wins by one millisecond, but its content equals the local item, so there
  // is nothing to write; the state still takes over its time and device.
  EXPECT_TRUE(same.to_apply.empty());
  EXPECT_EQ(same.state.items.at(record_key("theme", "s")).device, "z");
}

TEST(SyncState, TextRoundTripsAndAnythingElseIsEmpty) {
  State s;
  s.items[record_key("connection", "c1")] = {"0123456789abcdef0123456789abcdef", 5, "dev", false};
  s.items[record_key("theme", "t")] = {"", 7, "dev", true};
  std::string text = state_text(s);
  // Kind and id are joined by the control character U+001F, which JSON has to write as an escape.
  EXPECT_EQ(text.substr(0, 30), "{\"items\":{\"connection\\u001fc1\"");
  EXPECT_NE(text.find(R"({"hash":"","updated":7,"device":"dev","deleted":true})"), std::string::npos);
  EXPECT_EQ(read_state_text(text), s);
  EXPECT_EQ(state_text({}), R"({"items":{}})");
  EXPECT_EQ(read_state_text(R"({"items":{"a":{"hash":"h","updated":1,"device":"d","deleted":false,"x":1}}, "y": 2} )").items.at("a"),
            (Seen{"h", 1, "d", false}));
  // A repeated item key is allowed and the later one stays, unlike a repeated field name inside an
  // item or a second "items", which are refused below.
  EXPECT_EQ(read_state_text(R"({"items":{"a":{"hash":"1","updated":1,"device":"d"},"a":{"hash":"2","updated":1,"device":"d"}}})").items.at("a").hash, "2");
  // There is no error to return: a single bad item empties the whole state, and items that were
  // fine are not kept.
  for (const char* bad : {"{}", R"({"items":[]})", R"({"items":{"a":{"hash":"h","updated":-1,"device":"d"}}})",
                          R"({"items":{"a":{"hash":"h","updated":1.5,"device":"d"}}})", R"({"items":{"a":{"hash":"h","device":"d"}}})",
                          R"({"items":{"a":{"hash":"h","updated":1,"device":"d","deleted":1}}})", R"({"items":{}} x)",
                          R"({"items":{},"items":{}})", R"({"items":{"a":{"hash":"h","hash":"h","updated":1,"device":"d"}}})"})
    EXPECT_TRUE(read_state_text(bad).items.empty()) << bad;
}

}  // namespace
}  // namespace uvo::sync
