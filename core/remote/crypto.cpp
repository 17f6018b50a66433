/*
 * Keys, points, nonces and ciphertexts enter and leave as raw byte strings, while OpenSSL objects
 * live only inside one call, held by unique_ptr owners. Points and scalars from outside pass
 * read_point or read_scalar before any curve arithmetic, and bad input comes back as an empty
 * optional. Wrapping a secret runs from key agreement through hkdf_sha256 to aes_gcm_seal; opening
 * a request runs from base64 through request_aad to aes_gcm_open. The functions share no state and
 * need no call order, but both ends must build identical associated data or the tag will not
 * verify.
 */
#include "core/remote/crypto.hpp"

#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include "core/sync/records.hpp"
#include "platform/system.hpp"

namespace uvo::remote {
namespace {

using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnCtx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

// prime256v1 is OpenSSL's name for the curve that a JWK calls P-256.
Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), &EC_GROUP_free); }

// A SEC1 point of the curve, not the identity.
Point read_point(const EC_GROUP* group, std::string_view bytes, BN_CTX* ctx) {
  Point point(EC_POINT_new(group), &EC_POINT_free);
  // 65 bytes are the prefix 0x04 (uncompressed), 32 bytes of x and 32 of y, so the 33-byte
  // compressed forms are refused. The size is tested before bytes[0], which keeps an empty view
  // from being indexed.
  if (!point || bytes.size() != 65 || bytes[0] != 0x04) return Point(nullptr, &EC_POINT_free);
  // seal_for_device multiplies this point by the executor secret. A point off the curve would move
  // that product into another, possibly small group and could reveal the secret. P-256 has
  // cofactor 1, so a point that passes here has the full order n and needs no subgroup test.
  if (EC_POINT_oct2point(group, point.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         ctx) != 1 ||
      EC_POINT_is_at_infinity(group, point.get()) || EC_POINT_is_on_curve(group, point.get(), ctx) != 1)
    return Point(nullptr, &EC_POINT_free);
  return point;
}

// 32 big-endian bytes as a scalar in 1 … n − 1.
Bignum read_scalar(const EC_GROUP* group, std::string_view bytes) {
  if (bytes.size() != 32) return Bignum(nullptr, &BN_clear_free);
  Bignum d(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 32, nullptr), &BN_clear_free);
  // Zero would give the identity as public point, and a value of n or more would be a second
  // spelling of a smaller scalar.
  if (!d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0)
    return Bignum(nullptr, &BN_clear_free);
  // The scalar is secret, so OpenSSL is asked to take its constant-time paths with it.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

std::string encode_point(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
  std::string out(65, '\0');
  size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                reinterpret_cast<unsigned char*>(out.data()), out.size(), ctx);
  // The identity encodes as a single byte, so it ends here too; callers read the empty string as
  // failure.
  if (n != 65) return {};
  return out;
}

// Returns the 32 raw digest bytes. The stack buffer is cleared because hkdf_sha256 sends key
// material through here; wiping the returned string is left to the caller.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &size);
  std::string result(reinterpret_cast<char*>(out), size);
  OPENSSL_cleanse(out, sizeof out);
  return result;
}

// Puts the separator between fields only: "sid", "dev", "request" and "5" become
// sid|dev|request|5.
std::string joined(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (auto f : fields) {
    if (!first) out.push_back(kFieldSeparator);
    first = false;
    out.append(f);
  }
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string base64_encode(std::string_view bytes) { return sync::base64_encode(bytes); }

std::optional<std::string> base64_decode(std::string_view text) {
  auto out = sync::base64_decode_strict(text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The bytes FB FF are "+/8=" in standard base64 and "-_8" here. A 32-byte coordinate takes 43
// characters.
std::string base64url_encode(std::string_view bytes) {
  std::string out = sync::base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // The standard alphabet and padding are refused before the translation; otherwise "+" and "-"
    // would both decode to the same bytes.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // One leftover character carries 6 bits, less than a byte, so no input encodes to such a length.
  // Other lengths are padded back for the strict decoder: 43 characters gain one "=".
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4) standard.push_back('=');
  return base64_decode(standard);
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string hex_lower(std::string_view bytes) { return sync::to_hex(bytes); }

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  // The qualifier is needed: plain random_bytes would find only this namespace's one-argument
  // function, which hides the outer one.
  uvo::random_bytes(out.data(), out.size());
  return out;
}

// Binds a request to its session, sender and key number, as in sid|dev|request|5. A body moved to
// another device id or key number fails its tag.
std::string request_aad(std::string_view session_id, std::string_view device_id, uint32_t key_id) {
  return joined({session_id, device_id, kRequestWord, std::to_string(key_id)});
}

// The sender word stands where request_aad has the device id, as in sid|executor|event|5. Both
// directions use the same session key, so this difference stops a request from being passed off as
// an event.
std::string event_aad(std::string_view session_id, uint32_t key_id) {
  return joined({session_id, kExecutorWord, kEventWord, std::to_string(key_id)});
}

// The label joins the word with no separator: uvo-pairing-1/wrap|dev|5.
std::string wrap_aad(std::string_view device_id, uint32_t key_id) {
  return std::string(kProtocolLabel) + joined({kWrapWord, device_id, std::to_string(key_id)});
}

std::string blob_aad(std::string_view session_id, uint32_t key_id) {
  return std::string(kProtocolLabel) + joined({kBlobWord, session_id, std::to_string(key_id)});
}

std::optional<std::string> jwk_coordinate(const nlohmann::ordered_json& jwk, const char* member) {
  auto it = jwk.find(member);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  // The view points into the JWK's own string, so trimming changes nothing in the JWK. Trailing
  // "=" is cut because base64url_decode refuses it.
  std::string_view text = it->get_ref<const std::string&>();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  auto bytes = base64url_decode(text);
  // The width is fixed: a coordinate whose leading zero bytes were left out is refused, not
  // padded.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

std::optional<std::string> parse_device_jwk(const nlohmann::ordered_json& jwk) {
  if (!jwk.is_object()) return std::nullopt;
  // A missing member or one of another type counts as a mismatch; is_string comes first because
  // get_ref throws on the wrong type.
  auto text_is = [&](const char* name, std::string_view want) {
    auto it = jwk.find(name);
    return it != jwk.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!text_is("kty", "EC") || !text_is("crv", "P-256")) return std::nullopt;
  auto x = jwk_coordinate(jwk, "x");
  auto y = jwk_coordinate(jwk, "y");
  if (!x || !y) return std::nullopt;
  // Builds the same 65-byte layout that encode_point produces, so pairing_rudi hashes both keys in
  // one form. Whether x and y make a real point is settled by read_point below.
  std::string point = "\x04" + *x + *y;
  Group group = p256();
  BnCtx ctx(BN_CTX_new(), &BN_CTX_free);
  if (!group || !ctx || !read_point(group.get(), point, ctx.get())) return std::nullopt;
  return point;
}

// The order matters: executor key first, device key second, or the two screens differ. Both keys
// are 65 bytes when they come from executor_public_key and parse_device_jwk, so joining them
// without a separator is unambiguous.
std::string pairing_rudi(std::string_view executor_public, std::string_view device_public) {
  std::string input(kProtocolLabel);
  input.append(executor_public).append(device_public);
  std::string digest = sha256(input);
  // Reads the first four digest bytes as a big-endian number. The uint8_t casts matter where char
  // is signed: a byte of 0x80 or more would otherwise fill the higher bits with ones.
  uint32_t n = (uint32_t(uint8_t(digest[0])) << 24) | (uint32_t(uint8_t(digest[1])) << 16) |
               (uint32_t(uint8_t(digest[2])) << 8) | uint32_t(uint8_t(digest[3]));
  std::string code = std::to_string(n % 1000000);
  // Leading zeros are restored: bytes 00 0F 42 47 are 1000007, the remainder is 7 and the code is
  // 000007.
  return std::string(6 - code.size(), '0') + code;
}

// Draws again instead of reducing modulo n, which keeps the scalars evenly spread. A random draw
// falls outside the range about once in four billion times, so the loop practically ends on its
// first pass.
std::string generate_executor_secret() {
  Group group = p256();
  for (;;) {
    std::string bytes = random_bytes(32);
    if (read_scalar(group.get(), bytes)) return bytes;
    wipe(bytes);
  }
}

std::optional<std::string> executor_public_key(std::string_view secret) {
  Group group = p256();
  BnCtx ctx(BN_CTX_new(), &BN_CTX_free);
  if (!group || !ctx) return std::nullopt;
  Bignum d = read_scalar(group.get(), secret);
  if (!d) return std::nullopt;
  Point q(EC_POINT_new(group.get()), &EC_POINT_free);
  // The third argument multiplies the curve's generator; the null pair leaves out the second term.
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return std::nullopt;
  std::string out = encode_point(group.get(), q.get(), ctx.get());
  if (out.empty()) return std::nullopt;
  return out;
}

// Needs the full 65 bytes: byte 0 is the prefix, 1 to 32 are x and 33 to 64 are y. On a shorter
// view substr may throw std::out_of_range.
nlohmann::ordered_json public_jwk(std::string_view public_key) {
  nlohmann::ordered_json jwk = nlohmann::ordered_json::object();
  jwk["crv"] = "P-256";
  jwk["kty"] = "EC";
  jwk["x"] = base64url_encode(public_key.substr(1, 32));
  jwk["y"] = base64url_encode(public_key.substr(33, 32));
  return jwk;
}

// The caller must never use a nonce twice with one key, since GCM then loses both secrecy and
// authenticity. An empty plaintext is valid and gives the 16 tag bytes alone.
std::optional<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                        std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);  // freeing clears the key schedule
  if (!ctx) return std::nullopt;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, m = 0;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded,
  // because the length must be known when the nonce is read.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1)
    return std::nullopt;
  // A null output pointer marks the bytes as associated data, which GCM takes before any
  // plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, u(aad), int(aad.size())) != 1) return std::nullopt;
  // The tag exists only after the final step, so it is fetched last and written right behind the
  // ciphertext.
  if (EVP_EncryptUpdate(ctx.get(), o, &n, u(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                        std::string_view aad) {
  // The minimum of 16 keeps the subtraction below from wrapping around; exactly 16 bytes is a
  // sealed empty text.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  size_t length = sealed.size() - 16;
  std::string out(length, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(length));
  int n = 0, m = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(nonce)) != 1)
    return std::nullopt;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, u(aad), int(aad.size())) != 1) return std::nullopt;
  // Decryption fills the buffer before anything is verified. The final step compares the tag, so
  // the tag must be set before it, and on a mismatch the unverified text is wiped and never
  // returned.
  if (EVP_DecryptUpdate(ctx.get(), o, &n, u(sealed), int(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + n, &m) != 1) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> open_sealed_request(std::string_view session_key, std::string_view session_id,
                                               std::string_view device_id, uint32_t key_id,
                                               std::string_view nonce_b64, std::string_view body_b64) {
  auto nonce = base64_decode(nonce_b64);
  if (!nonce || nonce->size() != 12) return std::nullopt;
  auto body = base64_decode(body_b64);
  if (!body) return std::nullopt;
  // The associated data is rebuilt from the arguments, so a body sealed for another session,
  // device or key number fails like a damaged one.
  return aes_gcm_open(session_key, *nonce, *body, request_aad(session_id, device_id, key_id));
}

std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info) {
  // HMAC hashes a salt longer than its block itself.
  std::string prk = hmac_sha256(salt, ikm);
  // The byte 1 is the block counter of HKDF's expand step. One block gives 32 bytes, exactly an
  // AES-256 key.
  std::string block(info);
  block.push_back('\x01');
  std::string okm = hmac_sha256(prk, block);
  wipe(prk);
  return okm;
}

// The same pair of keys agrees on the same shared value each time, so salt and device id are what
// vary the wrapping key, and a random nonce is drawn for each call. The caller's secret is left as
// it is.
std::optional<std::pair<std::string, std::string>> seal_for_device(std::string_view executor_secret,
                                                                   std::string_view device_public,
                                                                   std::string_view salt,
                                                                   std::string_view device_id, uint32_t key_id,
                                                                   std::string_view secret) {
  Group group = p256();
  // The context's temporaries come from OpenSSL's secure heap where one has been set up.
  BnCtx ctx(BN_CTX_secure_new(), &BN_CTX_free);
  if (!group || !ctx) return std::nullopt;
  Point peer = read_point(group.get(), device_public, ctx.get());
  Bignum d = read_scalar(group.get(), executor_secret);
  if (!peer || !d) return std::nullopt;
  Point shared(EC_POINT_new(group.get()), &EC_POINT_free);
  Bignum x(BN_secure_new(), &BN_clear_free);
  if (!shared || !x || EC_POINT_mul(group.get(), shared.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, ctx.get()) != 1)
    return std::nullopt;
  std::string z(32, '\0');
  // Pads on the left to 32 bytes. About one x in 256 starts with a zero byte, and a shorter z
  // would derive a key that the device does not get.
  if (BN_bn2binpad(x.get(), reinterpret_cast<unsigned char*>(z.data()), 32) != 32) return std::nullopt;
  // release() hands the point over to a call that overwrites it before freeing; the smart
  // pointer's own deleter only frees.
  EC_POINT_clear_free(shared.release());
  // Builds uvo-pairing-1/wrap:dev for device "dev". This text uses a colon where wrap_aad uses a
  // bar.
  std::string info(kProtocolLabel);
  info.append(kWrapWord).push_back(kInfoSeparator);
  info.append(device_id);
  std::string wrapping = hkdf_sha256(salt, z, info);
  wipe(z);
  std::string nonce = random_bytes(12);
  auto sealed = aes_gcm_seal(wrapping, nonce, secret, wrap_aad(device_id, key_id));
  wipe(wrapping);
  if (!sealed) return std::nullopt;
  return std::make_pair(base64_encode(nonce), base64_encode(*sealed));
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not read
// again. The string keeps its length, and copies made earlier are not touched.
void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace uvo::remote
