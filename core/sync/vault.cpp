/*
 * Seals one random vault key under keys stretched from a password and from a recovery code, and
 * turns the header that holds both sealed copies into JSON text and back. Wrapping and unwrapping
 * both go through derive_wrapping_key, which checks the costs and then calls detail::argon2id; the
 * salt and costs travel with each wrapped copy, so unwrapping repeats the derivation the wrap
 * used. Since both copies hold the same key, the password copy can be replaced without the
 * recovery copy. Header reading checks only shape and number ranges; salts, costs and sealed bytes
 * are judged when a key is unwrapped. Key functions report a VaultError, header readers plain
 * text.
 */
#include "core/sync/vault.hpp"

#include <cstring>
#include <limits>

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/sync/strict_json.hpp"

namespace uvo::sync {

namespace {

// Has no 0, 1, 8 or 9, which lets normalize_recovery_key read a typed 0, 1 or 8 as the letter it
// resembles.
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Nesting limit for the parser; a header itself needs three levels: the header, a wrapped copy and
// its kdf.
constexpr size_t kHeaderDepth = 64;

// A view into the key's own bytes, valid only while the key lives.
std::string_view bytes_of(const VaultKey& key) { return {reinterpret_cast<const char*>(key.data()), key.size()}; }

// Wipes a secret copy when it goes.
struct Wiped {
  // Moving the secret in makes every return after that point wipe it, early ones included.
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The string is a container for raw bytes: it may hold zeros and is not printable until encoded.
std::string random_text(size_t n) {
  std::string out(n, '\0');
  detail::random_bytes(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// Emits five bits at a time, highest first, without '=' padding. One byte 0xFF gives index 31,
// '7', then the three bits left are shifted up to 28, '4'.
std::string base32(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : bytes) {
    // Old bits are never masked off; they shift out of the top. At most 4 bits wait when a byte
    // arrives, so 12 are in use and 32 are plenty.
    buffer = (buffer << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// ---- the header's JSON form

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

std::string json_string(std::string_view s) {
  // The canonical writer's string rules are JSON's; a header holds only plain texts.
  return canonical_json(nlohmann::json(std::string(s)));
}

// The opening brace continues the caller's line, so level sets only the closing brace, and members
// sit one step deeper. No line break follows, which leaves the caller free to add a comma.
void write_kdf(std::string& out, const Kdf& k, int level) {
  out += "{\n";
  indent(out, level + 1);
  out += fmt::format("\"m_kib\": {},\n", k.m_kib);
  indent(out, level + 1);
  out += fmt::format("\"t\": {},\n", k.t);
  indent(out, level + 1);
  out += fmt::format("\"p\": {},\n", k.p);
  indent(out, level + 1);
  out += "\"salt\": " + json_string(k.salt) + "\n";
  indent(out, level);
  out += "}";
}

void write_wrapped(std::string& out, const Wrapped& w, int level) {
  out += "{\n";
  indent(out, level + 1);
  out += "\"kdf\": ";
  write_kdf(out, w.kdf, level + 1);
  out += ",\n";
  indent(out, level + 1);
  out += "\"key\": " + json_string(w.key) + "\n";
  indent(out, level);
  out += "}";
}

using Fault = std::unexpected<std::string>;

// Carries the node's position into the message, so a wrong type is reported with its place as a
// parse fault is.
Fault header_fault(std::string message, const JsonNode& at) { return Fault(JsonFault{std::move(message), at.at, true}.text()); }

// Bound for the fields narrowed to uint32_t after reading; the casts rely on it to lose nothing.
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

// Returns the first fault met, so the reading order decides which message appears. Zero costs or a
// salt that is not Base64 pass here and are refused by derive_wrapping_key.
std::expected<Wrapped, std::string> read_wrapped(const JsonNode& node) {
  Wrapped w;
  auto kdf = json_object(node, "kdf");
  if (!kdf) return std::unexpected(kdf.error());
  auto m = json_unsigned(**kdf, "m_kib", kU32);
  if (!m) return std::unexpected(m.error());
  auto t = json_unsigned(**kdf, "t", kU32);
  if (!t) return std::unexpected(t.error());
  auto p = json_unsigned(**kdf, "p", kU32);
  if (!p) return std::unexpected(p.error());
  auto salt = json_text(**kdf, "salt");
  if (!salt) return std::unexpected(salt.error());
  auto key = json_text(node, "key");
  if (!key) return std::unexpected(key.error());
  w.kdf = {static_cast<uint32_t>(*m), static_cast<uint32_t>(*t), static_cast<uint32_t>(*p), std::move(*salt)};
  w.key = std::move(*key);
  return w;
}

}  // namespace

namespace detail {

VaultResult<std::string> argon2id(std::string_view password, std::string_view salt, std::string_view secret,
                                  std::string_view ad, uint32_t m_kib, uint32_t t, uint32_t p, size_t out_len) {
  std::string out(out_len, '\0');
  // Zeroing leaves the allocator callbacks null, which makes the library use its own allocation.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(out.data());
  ctx.outlen = static_cast<uint32_t>(out_len);
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data()));
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = ad.empty() ? nullptr : reinterpret_cast<uint8_t*>(const_cast<char*>(ad.data()));
  ctx.adlen = static_cast<uint32_t>(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = m_kib;
  ctx.lanes = p;
  ctx.threads = 1;  // the result does not depend on it; the caller's thread does the work
  ctx.version = ARGON2_VERSION_13;
  // The default flags leave the password and secret buffers unwritten. The const_casts above
  // depend on that: a flag that clears the password would write through the caller's read-only
  // view.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return out;
  // A failed run may have left partial output, so it is wiped before the error goes back.
  OPENSSL_cleanse(out.data(), out.size());
  switch (rc) {
    case ARGON2_SALT_TOO_SHORT: return std::unexpected(VaultError::corrupt("salt is too short"));
    case ARGON2_MEMORY_ALLOCATION_ERROR: return std::unexpected(VaultError::corrupt("out of memory"));
    default: return std::unexpected(VaultError::corrupt(argon2_error_message(rc)));
  }
}

}  // namespace detail

// The costs are checked before any hashing, and the order of the checks decides which message a
// header with several bad values gives. The salt's length is left to argon2id, which refuses fewer
// than 8 bytes.
VaultResult<VaultKey> derive_wrapping_key(std::string_view secret, const Kdf& kdf) {
  auto salt = base64_decode_strict(kdf.salt);
  if (!salt) return std::unexpected(VaultError::corrupt(salt.error()));
  if (kdf.m_kib < 8) return std::unexpected(VaultError::corrupt("memory cost is too small"));
  if (kdf.p == 0) return std::unexpected(VaultError::corrupt("not enough threads"));
  if (kdf.p > 0xFFFFFF) return std::unexpected(VaultError::corrupt("too many threads"));
  // Argon2 needs 8 KiB for each lane: p = 4 requires m_kib of at least 32. Together with the
  // memory limit of 262144 KiB this holds p to 32768.
  if (kdf.m_kib < 8ull * kdf.p) return std::unexpected(VaultError::corrupt("memory cost is too small"));
  if (kdf.t == 0) return std::unexpected(VaultError::corrupt("time cost is too small"));
  // A header from a shared folder must not make this computer allocate or work without end.
  if (kdf.m_kib > kMaxKdfMemoryKib) return std::unexpected(VaultError::corrupt("memory cost is too large"));
  if (kdf.t > kMaxKdfPasses) return std::unexpected(VaultError::corrupt("time cost is too large"));
  auto out = detail::argon2id(secret, *salt, {}, {}, kdf.m_kib, kdf.t, kdf.p, 32);
  if (!out) return std::unexpected(out.error());
  VaultKey key;
  std::memcpy(key.data(), out->data(), key.size());
  OPENSSL_cleanse(out->data(), out->size());
  return key;
}

// Draws a new salt for each wrap, so wrapping the same key twice under the same secret gives
// different wrapping keys. The costs are stored in the result, so changing the constants later
// does not affect copies already written.
VaultResult<Wrapped> wrap_vault_key(std::string_view secret, const VaultKey& key, KdfParams params) {
  Kdf kdf{params.m_kib, params.t, params.p, base64_encode(random_text(16))};
  auto wrapping = derive_wrapping_key(secret, kdf);
  if (!wrapping) return std::unexpected(wrapping.error());
  std::string sealed = seal_bytes(*wrapping, bytes_of(key));
  OPENSSL_cleanse(wrapping->data(), wrapping->size());
  return Wrapped{std::move(kdf), base64_encode(sealed)};
}

// Derivation succeeds for any secret, right or wrong; a mismatch can show only once open_bytes
// tries the derived key.
VaultResult<VaultKey> unwrap_vault_key(std::string_view secret, const Wrapped& wrapped) {
  auto wrapping = derive_wrapping_key(secret, wrapped.kdf);
  if (!wrapping) return std::unexpected(wrapping.error());
  auto sealed = base64_decode_strict(wrapped.key);
  if (!sealed) return std::unexpected(VaultError::corrupt(sealed.error()));
  auto opened = open_bytes(*wrapping, *sealed);
  OPENSSL_cleanse(wrapping->data(), wrapping->size());
  if (!opened) return std::unexpected(opened.error());
  Wiped plain{std::move(*opened)};
  // Must come before the copy, which reads key.size() bytes whatever the length of the opened
  // text.
  if (plain.bytes.size() != 32) return std::unexpected(VaultError::corrupt("vault key size"));
  VaultKey key;
  std::memcpy(key.data(), plain.bytes.data(), key.size());
  return key;
}

// Drops all but ASCII letters and digits, raises case and maps look-alike digits: "abcd-0189"
// becomes "ABCDOIB9". Nothing is refused here: a 9, a missing character or empty input simply
// yields a different secret.
std::string normalize_recovery_key(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) continue;
    if (c == '0') c = 'O';
    else if (c == '8') c = 'B';
    else if (c == '1') c = 'I';
    out += c;
  }
  return out;
}

// The typed text must pass through the same normalization create_vault applied before wrapping, or
// the derived key would differ. A newer format is reported before the costly derivation starts.
VaultResult<VaultKey> unlock_with_recovery(const Header& header, std::string_view typed) {
  if (header.format > 1) return std::unexpected(VaultError{VaultError::Kind::Newer, {}});
  return unwrap_vault_key(normalize_recovery_key(typed), header.recovery);
}

// The password is used byte for byte; case and spaces count, unlike in a recovery key.
VaultResult<VaultKey> unlock_with_password(const Header& header, std::string_view password) {
  if (header.format > 1) return std::unexpected(VaultError{VaultError::Kind::Newer, {}});
  return unwrap_vault_key(password, header.password);
}

// The caller gets the only plain copies of the key and the recovery code; the header carries just
// the wrapped ones.
VaultResult<NewVault> create_vault(std::string_view password, std::string created_by, uint64_t created) {
  NewVault v;
  detail::random_bytes(v.key.data(), v.key.size());
  std::string recovery_bytes = random_text(20);
  // Drawn independently of the key, so the id in the plain header tells nothing about it.
  std::string id_bytes = random_text(8);
  std::string code = base32(recovery_bytes);
  OPENSSL_cleanse(recovery_bytes.data(), recovery_bytes.size());
  // 20 random bytes are 160 bits, thus 32 characters: eight groups of four, shown with seven
  // dashes.
  for (size_t i = 0; i < code.size(); i += 4) {
    if (i) v.recovery += '-';
    v.recovery += code.substr(i, 4);
  }
  OPENSSL_cleanse(code.data(), code.size());
  auto by_password = wrap_vault_key(password, v.key, PASSWORD_KDF);
  if (!by_password) return std::unexpected(by_password.error());
  // The secret is the 32-character text without dashes, not the 20 bytes behind it. Normalizing
  // here ties the wrap to the form unlock_with_recovery will produce.
  auto by_recovery = wrap_vault_key(normalize_recovery_key(v.recovery), v.key, RECOVERY_KDF);
  if (!by_recovery) return std::unexpected(by_recovery.error());
  // Format 1 is the highest the unlock functions accept; raising it here requires raising their
  // check too.
  v.header = Header{1, to_hex(id_bytes), created, std::move(created_by), std::move(*by_password), std::move(*by_recovery)};
  return v;
}

// The vault key stays the same, so what it seals needs no new sealing. The key is not compared
// with the header: the caller must pass the one the recovery copy wraps, or the two copies would
// open to different keys.
VaultResult<Header> rewrap_password(const Header& header, const VaultKey& key, std::string_view new_password) {
  auto wrapped = wrap_vault_key(new_password, key, PASSWORD_KDF);
  if (!wrapped) return std::unexpected(wrapped.error());
  Header out = header;
  out.password = std::move(*wrapped);
  return out;
}

// Members are written by hand to fix their order and layout; a new field must be added here and in
// read_header_node.
std::string header_text(const Header& h) {
  std::string out = "{\n";
  out += fmt::format("  \"format\": {},\n", h.format);
  out += "  \"key_id\": " + json_string(h.key_id) + ",\n";
  out += fmt::format("  \"created\": {},\n", h.created);
  out += "  \"created_by\": " + json_string(h.created_by) + ",\n";
  out += "  \"password\": ";
  write_wrapped(out, h.password, 1);
  out += ",\n  \"recovery\": ";
  write_wrapped(out, h.recovery, 1);
  out += "\n}";
  return out;
}

std::expected<Header, std::string> read_header_text(std::string_view input) {
  auto doc = read_strict_json(input, kHeaderDepth);
  if (!doc) return std::unexpected(doc.error().text());
  return read_header_node(*doc);
}

// Fills the header only after every member has been read, so a fault never yields a partial one. A
// format above 1 is accepted if the members fit, which leaves it to the unlock functions to answer
// Newer.
std::expected<Header, std::string> read_header_node(const JsonNode& node) {
  const JsonNode* doc = &node;
  if (doc->kind != JsonNode::Kind::Object) return header_fault("invalid type for the header, expected an object", *doc);
  Header h;
  auto format = json_unsigned(*doc, "format", kU32);
  if (!format) return std::unexpected(format.error());
  auto key_id = json_text(*doc, "key_id");
  if (!key_id) return std::unexpected(key_id.error());
  auto created = json_unsigned(*doc, "created", std::numeric_limits<uint64_t>::max());
  if (!created) return std::unexpected(created.error());
  auto created_by = json_text(*doc, "created_by");
  if (!created_by) return std::unexpected(created_by.error());
  auto password = json_object(*doc, "password");
  if (!password) return std::unexpected(password.error());
  auto by_password = read_wrapped(**password);
  if (!by_password) return std::unexpected(by_password.error());
  auto recovery = json_object(*doc, "recovery");
  if (!recovery) return std::unexpected(recovery.error());
  auto by_recovery = read_wrapped(**recovery);
  if (!by_recovery) return std::unexpected(by_recovery.error());
  h.format = static_cast<uint32_t>(*format);
  h.key_id = std::move(*key_id);
  h.created = *created;
  h.created_by = std::move(*created_by);
  h.password = std::move(*by_password);
  h.recovery = std::move(*by_recovery);
  return h;
}

}  // namespace uvo::sync
