/*
 * Checks a detached signature over `data` against a public key, where both key and signature
 * arrive as Base64 of a small text. verify_minisign() unwraps each text, splits it into lines and
 * decodes the fields by fixed position. It first compares algorithm and key id, then verifies two
 * Ed25519 signatures: one over the data or its BLAKE2b-512 hash, one over the first signature
 * together with its comment. Any failure ends in a "packages.signature" error, and success needs
 * both signatures to hold.
 */
#include "core/packages/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/text/base64.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr const char* kEncoding = "Invalid encoding in minisign data";
constexpr const char* kAlgorithm = "This signature algorithm is not supported by this implementation";
constexpr const char* kOtherKey = "The signature was created with a different key than the one provided";
constexpr const char* kFailed = "The signature verification failed";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Strict padded standard Base64.
std::optional<std::string> padded_base64_decode(std::string_view s) {
  // Empty text passes and decodes to nothing; the length checks in verify_minisign() catch that.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      // "=" counts only as the third or fourth symbol of the last group; after one, only another
      // "=" may follow.
      if (c == '=' && i + 4 == s.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        v[j] = base64_value(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, of which padding drops the low bytes: "TWE=" gives 19, 22,
    // 4, 0, so n is 0x4D6100 and the output is "Ma".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// The lines are views into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool ed25519_verify(std::string_view key32, std::string_view sig64, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key32.data()), key32.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes internally; that also makes it a one-shot call over
  // the whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig64.data()), sig64.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view text) {
  auto bytes = padded_base64_decode(trim(text));
  if (!bytes) return fail("packages.signature", "Invalid symbol or padding in Base64 text");
  if (!is_valid_utf8(*bytes)) return fail("packages.signature", "The decoded text is not valid UTF-8");
  return std::move(*bytes);
}

Result<void> verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                             std::string_view data) {
  auto key_text = decode_base64_text(public_key_b64);
  if (!key_text) return std::unexpected(key_text.error());
  auto key_lines = lines_of(*key_text);
  // The first line is not looked at; the key is on the second.
  if (key_lines.size() < 2) return fail("packages.signature", kEncoding);
  auto key = padded_base64_decode(trim(key_lines[1]));
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (!key || key->size() != 42) return fail("packages.signature", kEncoding);
  if ((*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) return fail("packages.signature", kAlgorithm);

  auto sig_text = decode_base64_text(signature_b64);
  if (!sig_text) return std::unexpected(sig_text.error());
  auto lines = lines_of(*sig_text);
  if (lines.size() < 4) return fail("packages.signature", kEncoding);
  auto signature = padded_base64_decode(trim(lines[1]));
  // Same layout with a 64-byte signature: 2 + 8 + 64 = 74.
  if (!signature || signature->size() != 74) return fail("packages.signature", kEncoding);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return fail("packages.signature", kEncoding);
  // Kept as written, without trimming, because its bytes are part of the second signed message.
  std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = padded_base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return fail("packages.signature", kEncoding);

  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  // The case of the second letter decides what was signed: "ED" the hash of the data, "Ed" the
  // data itself.
  bool prehashed = algorithm == "ED";
  if (algorithm != "Ed" && !prehashed) return fail("packages.signature", kAlgorithm);
  // Differing ids get their own message; matching ids prove nothing, which is left to the
  // verification below.
  if (signature->substr(2, 8) != key->substr(2, 8)) return fail("packages.signature", kOtherKey);

  std::string_view public_key = std::string_view(*key).substr(10, 32);
  std::string_view sig = std::string_view(*signature).substr(10, 64);
  std::string hashed;
  if (prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return fail("packages.signature", kFailed);
    hashed = std::move(*digest);
  }
  if (!ed25519_verify(public_key, sig, prehashed ? std::string_view(hashed) : data))
    return fail("packages.signature", kFailed);
  // Binds the comment to this signature: changing either one makes the second check fail.
  std::string global_message = std::string(sig) + std::string(trusted);
  if (!ed25519_verify(public_key, *global, global_message)) return fail("packages.signature", kFailed);
  return {};
}

}  // namespace uvo
