/*
 * Carries records to and from their sealed form: records become compact JSON text, the text is
 * sealed with AES-256-GCM under a fresh nonce, and the sealed bytes go as Base64 into a device
 * file. Opening runs the same steps backwards and stops at the first failure, which is returned as
 * a VaultError. The canonical JSON writer serves both the payload and the record hashes, so its
 * output must stay the same byte for byte: a change in it would make unchanged items look edited
 * to the merge.
 */
#include "core/sync/records.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/sync/strict_json.hpp"
#include "core/text/base64.hpp"

namespace uvo::sync {

namespace {

// Sealed bytes are nonce, ciphertext, tag, so the overhead is 28 bytes: a 5-byte text seals to 33.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// The payload object, the records array and a record take three levels; data the rest.
constexpr size_t kPayloadDepth = 127;

// Owns one OpenSSL context for the length of a scope. Copying it would free the same context
// twice. The pointer is null if the allocation failed, so the callers test it before the first EVP
// call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }  // frees and wipes the expanded key
};

void escape_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // control characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

// The shortest digits that read back as the same double, placed as the format wants them.
void write_double(std::string& out, double d) {
  // signbit also sees the sign of negative zero, which comes out as -0.0; a comparison with 0
  // would lose it.
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0) {
    out += "0.0";
    return;
  }
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip. The
  // scientific form is then taken apart into bare digits and an exponent: 123.45 is 1.2345e+02, so
  // digits 12345 and exponent 2.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc{}) throw std::logic_error("double formatting");
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes a minus sign but no plus sign.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Plain notation for exponents -5 to 15, scientific outside. 1e-5 gives 0.00001 and 1e15 gives
  // 1000000000000000.0, while 1e16 gives 1e+16.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
      return;
    }
    auto whole = static_cast<size_t>(exponent) + 1;
    // Digits that end before the decimal point are filled up with zeros: 1200 has digits 12 and
    // four whole places, so 1200.0. The trailing .0 keeps the number a double when it is read
    // again, and keeps its hash apart from that of the integer 1200.
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
}

// Writes without white space, recursing into arrays and objects. Equal values must give equal
// text, as record_hash() hashes exactly these bytes. Binary and discarded values have no JSON form
// and become null.
void write_canonical(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Unsigned and signed are read separately because values above the int64_t maximum fit only
    // the first. A 42 of either type gives the same text.
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case T::number_float: write_double(out, v.get<double>()); break;
    case T::string: escape_string(out, v.get_ref<const std::string&>()); break;
    case T::binary: out += "null"; break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      // std::map keeps the keys in the byte order of their UTF-8 text.
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        escape_string(out, key);
        out += ':';
        write_canonical(out, value);
      }
      out += '}';
      break;
    }
  }
}

VaultError fault_at(std::string message, const JsonNode& node) {
  return VaultError::corrupt(JsonFault{std::move(message), node.at, true}.text());
}

// Takes a record as an object or as a list of values in the order of kOrder. Both forms go through
// `put`, so the type checks are the same for each, and the first fault ends the reading.
VaultResult<Record> read_record(const JsonNode& node) {
  Record r;
  auto text_of = [](const JsonNode& v, std::string& into) {
    if (v.kind != JsonNode::Kind::String) return false;
    into = v.string;
    return true;
  };
  auto put = [&](std::string_view name, const JsonNode& v) -> std::optional<VaultError> {
    if (name == "kind" || name == "id" || name == "device") {
      std::string& into = name == "kind" ? r.kind : name == "id" ? r.id : r.device;
      if (!text_of(v, into)) return fault_at(fmt::format("invalid type for `{}`, expected a string", name), v);
    } else if (name == "updated") {
      if (v.kind != JsonNode::Kind::Unsigned) return fault_at("invalid type for `updated`, expected u64", v);
      r.updated = v.unsigned_value;
    } else if (name == "deleted") {
      if (v.kind != JsonNode::Kind::Boolean) return fault_at("invalid type for `deleted`, expected a boolean", v);
      r.deleted = v.boolean;
    } else if (name == "data") {
      r.data = to_json(v);
    }
    return std::nullopt;
  };
  // Gives the list form its meaning by position, and in the object form decides which of several
  // faults is reported first.
  static constexpr std::string_view kOrder[] = {"kind", "id", "updated", "device", "deleted", "data"};
  if (node.kind == JsonNode::Kind::Array) {
    // The last two, `deleted` and `data`, may be left off; they then keep the defaults false and
    // null.
    if (node.items.size() < 4 || node.items.size() > 6)
      return std::unexpected(fault_at("a record list holds 4 to 6 values", node));
    for (size_t k = 0; k < node.items.size(); ++k)
      if (auto bad = put(kOrder[k], node.items[k])) return std::unexpected(*bad);
    return r;
  }
  if (node.kind != JsonNode::Kind::Object) return std::unexpected(fault_at("invalid type for a record, expected an object", node));
  for (std::string_view name : kOrder) {
    // Only the known names are looked up, so a record with further fields is still accepted and
    // the extra ones are dropped.
    auto found = node.all(name);
    // The position reported is that of the second occurrence.
    if (found.size() > 1) return std::unexpected(fault_at(fmt::format("duplicate field `{}`", name), *found[1]));
    if (found.empty()) {
      if (name == "deleted" || name == "data") continue;
      return std::unexpected(fault_at(fmt::format("missing field `{}`", name), node));
    }
    if (auto bad = put(name, *found[0])) return std::unexpected(*bad);
  }
  return r;
}

}  // namespace

std::string VaultError::text() const {
  switch (kind) {
    case Kind::WrongSecret: return "wrong password or recovery key";
    case Kind::OtherKey: return "sealed with another vault key";
    case Kind::Newer: return "written by a newer Uvo Rudi";
    case Kind::Corrupt: return "damaged file: " + detail;
  }
  return {};
}

std::string VaultError::message_key() const {
  switch (kind) {
    case Kind::WrongSecret: return "sync.wrongSecret";
    case Kind::OtherKey: return "sync.otherKey";
    case Kind::Newer: return "sync.newer";
    case Kind::Corrupt: return "sync.corrupt";
  }
  return {};
}

// The qualified name matters: unqualified, this would call itself without end.
std::string base64_encode(std::string_view bytes) { return uvo::base64_encode(bytes); }

// Works in groups of four symbols, each giving up to three bytes. Empty text decodes to empty
// bytes.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("Base64 length {} is not a multiple of 4", text.size()));
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int v = base64_value(c);
      if (v < 0) {
        // A "=" passes only in the last group and only in the places counted in `pad`; it adds six
        // zero bits to the group.
        if (c == '=' && last && k >= 4 - pad) {
          v = 0;
        } else {
          return std::unexpected(fmt::format("invalid Base64 symbol at offset {}", i + k));
        }
      }
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16);
    if (!last || pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (!last || pad < 1) out += static_cast<char>(n & 0xFF);
    // Bits that belong to no output byte must be zero, so that each byte string has one encoding.
    // "QQ==" gives 0x410000 and decodes to "A"; "QR==" gives 0x411000 and is refused at offset 1,
    // where the R stands.
    if (last && ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)))
      return std::unexpected(fmt::format("invalid last Base64 symbol at offset {}", i + 3 - pad));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // A negative char would index before the digit table.
    auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace detail {

// Throws on failure, so that seal_bytes() never goes on with an unfilled nonce.
void random_bytes(unsigned char* out, size_t n) {
  // OpenSSL's generator is seeded from the system's source and kept per thread.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("the system's random source failed");
}

// `nonce` must hold 12 bytes, as that many are read from it and kept at the front of the output.
// Under one key a nonce must not be used for two texts, or GCM loses its protection.
std::string seal_with_nonce(const VaultKey& key, std::string_view nonce, std::string_view plaintext) {
  CipherCtx c;
  std::string out(nonce);
  out.resize(kNonce + plaintext.size() + kTag);
  auto* cipher_at = reinterpret_cast<unsigned char*>(out.data() + kNonce);
  int len = 0;
  // The order counts: the cipher is chosen first, then the nonce length, and only then are key and
  // nonce loaded. The tag exists only after the final step. The && chain stops at the first call
  // that fails.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(c.ctx, cipher_at, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, cipher_at + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plaintext.size()) == 1;
  if (!ok) throw std::logic_error("AES-GCM sealing does not fail");
  return out;
}

}  // namespace detail

// Draws a new nonce each time, so sealing the same text twice gives different bytes.
std::string seal_bytes(const VaultKey& key, std::string_view plaintext) {
  unsigned char nonce[kNonce];
  detail::random_bytes(nonce, kNonce);
  return detail::seal_with_nonce(key, std::string_view(reinterpret_cast<char*>(nonce), kNonce), plaintext);
}

VaultResult<std::string> open_bytes(const VaultKey& key, std::string_view sealed) {
  // Exactly 28 bytes is allowed and stands for an empty plaintext.
  if (sealed.size() < kNonce + kTag) return std::unexpected(VaultError::corrupt("too short"));
  CipherCtx c;
  size_t n = sealed.size() - kNonce - kTag;
  std::string out(n, '\0');
  // A copy, because the OpenSSL call below takes a non-const pointer.
  std::string tag(sealed.substr(kNonce + n));
  int len = 0;
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  // The tag is set before the final step, which is the one that checks it; until then the
  // decrypted bytes are unverified.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), reinterpret_cast<const unsigned char*>(sealed.data())) == 1 &&
            EVP_DecryptUpdate(c.ctx, plain, &len, reinterpret_cast<const unsigned char*>(sealed.data() + kNonce),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, plain + len, &len) == 1;
  // The unverified plaintext is wiped before the failure is returned. GCM cannot tell a wrong key
  // from altered bytes, so both are reported as WrongSecret.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(VaultError{VaultError::Kind::WrongSecret, {}});
  }
  return out;
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

// Covers the data alone, not kind, id, stamp or device, so two records with the same content hash
// alike whoever wrote them.
std::string record_hash(const nlohmann::json& value) {
  std::string text = canonical_json(value);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<char*>(digest), 16));
}

// Writes the fields in a fixed order and leaves out `deleted` when false and `data` when null;
// read_record() fills in the same defaults.
std::string payload_text(const std::vector<Record>& records) {
  std::string out = "{\"records\":[";
  bool first = true;
  for (const auto& r : records) {
    if (!first) out += ',';
    first = false;
    out += "{\"kind\":";
    escape_string(out, r.kind);
    out += ",\"id\":";
    escape_string(out, r.id);
    out += ",\"updated\":" + std::to_string(r.updated) + ",\"device\":";
    escape_string(out, r.device);
    if (r.deleted) out += ",\"deleted\":true";
    if (!r.data.is_null()) {
      out += ",\"data\":";
      write_canonical(out, r.data);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

// The payload may be an object with `records` or a list holding just the records list. One bad
// record fails the whole payload, so a caller never gets part of it.
VaultResult<std::vector<Record>> read_payload(std::string_view text) {
  auto doc = read_strict_json(text, kPayloadDepth);
  if (!doc) return std::unexpected(VaultError::corrupt(doc.error().text()));
  const JsonNode* list = nullptr;
  if (doc->kind == JsonNode::Kind::Object) {
    auto found = doc->all("records");
    if (found.empty()) return std::unexpected(fault_at("missing field `records`", *doc));
    if (found.size() > 1) return std::unexpected(fault_at("duplicate field `records`", *found[1]));
    list = found[0];
  } else if (doc->kind == JsonNode::Kind::Array && doc->items.size() == 1) {
    list = &doc->items[0];
  } else {
    return std::unexpected(fault_at("invalid type for the payload, expected an object", *doc));
  }
  if (list->kind != JsonNode::Kind::Array) return std::unexpected(fault_at("invalid type for `records`, expected a list", *list));
  std::vector<Record> records;
  records.reserve(list->items.size());
  for (const auto& item : list->items) {
    auto r = read_record(item);
    if (!r) return std::unexpected(r.error());
    records.push_back(std::move(*r));
  }
  return records;
}

DeviceFile seal_records(const VaultKey& key, std::string key_id, DeviceInfo device, const std::vector<Record>& records) {
  std::string text = payload_text(records);
  std::string sealed = seal_bytes(key, text);
  // The JSON text is plaintext, so it is wiped once the sealed copy exists.
  OPENSSL_cleanse(text.data(), text.size());
  return DeviceFile{1, std::move(key_id), std::move(device), base64_encode(sealed)};
}

VaultResult<std::vector<Record>> open_sealed_records(const VaultKey& key, std::string_view expected_key_id,
                                                     const DeviceFile& file) {
  // The format is checked before the rest, as a newer one may give the other fields a different
  // meaning.
  if (file.format > 1) return std::unexpected(VaultError{VaultError::Kind::Newer, {}});
  // Compared before decrypting, so that a file under another key is told apart from a failed
  // decryption.
  if (file.key_id != expected_key_id) return std::unexpected(VaultError{VaultError::Kind::OtherKey, {}});
  auto sealed = base64_decode_strict(file.data);
  if (!sealed) return std::unexpected(VaultError::corrupt(sealed.error()));
  auto plain = open_bytes(key, *sealed);
  if (!plain) return std::unexpected(plain.error());
  auto records = read_payload(*plain);
  // The records hold their own copies of the strings, so the decrypted text can be wiped here.
  OPENSSL_cleanse(plain->data(), plain->size());
  return records;
}

// A kind must not contain U+001F, or the split would cut it short; an id may, since only the first
// one separates.
std::string record_key(std::string_view kind, std::string_view id) {
  std::string key(kind);
  key += '\x1f';
  key += id;
  return key;
}

std::pair<std::string, std::string> split_record_key(std::string_view key) {
  size_t at = key.find('\x1f');
  // Without a separator the whole key counts as the kind and the id is empty.
  if (at == std::string_view::npos) return {std::string(key), {}};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

}  // namespace uvo::sync
