/*
 * Turns PuTTY key files into keys and back. decode_ppk_key splits the text into fields and two
 * base64 blobs, decrypts the private blob when the file says so, checks the MAC over the decrypted
 * bytes, and then reads the key parts out of them for make_private_key. encode_ppk goes the other
 * way: it serializes the private parts, pads them, computes the MAC, encrypts, and writes the
 * lines. Both directions share mac_message, hmac, aes256_cbc and argon2, so a change to one of
 * those helpers changes reading and writing alike.
 */
#include "core/sshkeys/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <map>

#include "core/text/base64.hpp"

namespace uvo {
namespace {

// A file may ask for any cost; more than these would only hold the program up.
constexpr uint32_t kMaxArgonMemoryKiB = 256 * 1024;
constexpr uint32_t kMaxArgonPasses = 256;
constexpr uint32_t kMaxArgonLanes = 16;
constexpr size_t kMaxBlobLines = 4096;

// The costs go into each encrypted file's header and are read back from there, so changing them
// leaves older files readable. New values must stay within the kMaxArgon limits, or decode_ppk_key
// refuses the program's own output.
constexpr uint32_t kExportMemoryKiB = 8192;
constexpr uint32_t kExportPasses = 21;
constexpr uint32_t kExportLanes = 1;

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // from_chars stops at the first character that is no hex digit, so the end pointer is checked
    // too: "4g" parses as 4 but ends one character early and is refused.
    if (ec != std::errc() || p != text.data() + i + 2) return std::nullopt;
    out += char(value);
  }
  return out;
}

// Takes plain decimal digits filling the whole text. Empty text, a sign, a space, trailing
// characters or a value above 4294967295 give nullopt.
std::optional<uint32_t> number(std::string_view text) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Each part goes in behind its 32-bit length, so bytes cannot shift from one part to the next
// without changing the MAC. The format fixes the order of the five parts.
std::string mac_message(std::string_view algorithm, std::string_view encryption, std::string_view comment,
                        std::string_view pub, std::string_view priv) {
  std::string m;
  for (auto part : {algorithm, encryption, comment, pub, priv}) put_string(m, part);
  return m;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Works in place and with padding off, so the length of data must be a multiple of 16, or
// EVP_CipherFinal_ex fails. key needs 32 bytes and iv 16, as OpenSSL reads that many without being
// told a length. After a failure data may be partly overwritten.
bool aes256_cbc(std::string_view key, std::string_view iv, std::string& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto* d = reinterpret_cast<unsigned char*>(data.data());
  int n = 0, f = 0;
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, d, &n, d, int(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, d + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::expected<SecretBytes, std::string> argon2(argon2_type type, uint32_t memory, uint32_t passes, uint32_t lanes,
                                              std::string_view passphrase, std::string_view salt) {
  // The 80 bytes cover three uses: 0 to 31 are the AES key, 32 to 47 the IV and 48 to 79 the MAC
  // key. Argon2 mixes the output length into its result, so asking for another length would change
  // all of them.
  SecretBytes out(std::string(80, '\0'));
  int rc = argon2_hash(passes, memory, lanes, passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                       out.bytes().data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  return out;
}

std::string ppk_damaged() { return "the PuTTY key file is damaged"; }

}  // namespace

std::pair<std::string, size_t> base64_lines(std::string_view bytes) {
  std::string b64 = base64_encode(bytes);
  std::string out;
  size_t count = 0;
  // 64 characters hold 48 bytes: 100 bytes make 136 characters and so lines of 64, 64 and 8, with
  // count 3. The line feed goes before each line but the first, so the caller adds the last one.
  for (size_t i = 0; i < b64.size(); i += 64, ++count) {
    if (i) out += '\n';
    out += b64.substr(i, 64);
  }
  return {out, count};
}

KeyResult decode_ppk_key(std::string_view text, const std::optional<std::string>& passphrase) {
  std::vector<std::string_view> lines;
  // The <= lets a start equal to the size through, so lines holds at least one entry even for
  // empty text, and lines[0] below exists. Text that ends in a line feed gives an empty last line,
  // which the field loop skips.
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::string_view first = lines[0];
  int version = first.starts_with("PuTTY-User-Key-File-2: ")   ? 2
                : first.starts_with("PuTTY-User-Key-File-3: ") ? 3
                                                               : 0;
  if (!version) return std::unexpected(std::string("unsupported PuTTY key file version"));
  std::string algorithm(first.substr(23));
  std::map<std::string, std::string, std::less<>> fields;
  std::string pub_b64, priv_b64;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    size_t colon = lines[i].find(": ");
    if (colon == std::string_view::npos) return std::unexpected(ppk_damaged());
    std::string name(lines[i].substr(0, colon));
    std::string value(lines[i].substr(colon + 2));
    if (name == "Public-Lines" || name == "Private-Lines") {
      auto n = number(value);
      if (!n || *n > kMaxBlobLines || i + *n >= lines.size()) return std::unexpected(ppk_damaged());
      std::string& target = name == "Public-Lines" ? pub_b64 : priv_b64;
      for (uint32_t k = 0; k < *n; ++k) target += lines[++i];
    }
    fields[name] = value;
  }
  auto field = [&](std::string_view name) -> const std::string* {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  const std::string* encryption = field("Encryption");
  const std::string* comment = field("Comment");
  const std::string* mac_hex = field("Private-MAC");
  auto pub = base64_decode(pub_b64);
  auto priv_raw = base64_decode(priv_b64);
  auto mac = mac_hex ? unhex(*mac_hex) : std::nullopt;
  if (!encryption || !comment || !pub || !priv_raw || !mac) return std::unexpected(ppk_damaged());
  SecretBytes priv(std::move(*priv_raw));
  bool encrypted = *encryption == "aes256-cbc";
  if (!encrypted && *encryption != "none") return std::unexpected("unsupported PuTTY encryption " + *encryption);
  // A passphrase given for an unencrypted file is dropped here, since the version 2 MAC key below
  // is derived from pass and would come out wrong with it.
  std::optional<std::string> pass = encrypted ? passphrase : std::nullopt;
  if (encrypted && !pass) return std::unexpected(std::string(kKeyEncrypted));
  if (encrypted && priv.size() % 16 != 0) return std::unexpected(ppk_damaged());

  SecretBytes mac_key;
  bool mac_ok = false;
  if (version == 3) {
    if (encrypted) {
      const std::string* kdf = field("Key-Derivation");
      // A field that is absent and one that is no number both become UINT32_MAX, which the check
      // below reports as damage.
      auto field_number = [&](std::string_view name) {
        const std::string* f = field(name);
        return f ? number(*f).value_or(UINT32_MAX) : UINT32_MAX;
      };
      uint32_t memory = field_number("Argon2-Memory"), passes = field_number("Argon2-Passes"),
               lanes = field_number("Argon2-Parallelism");
      auto salt = field("Argon2-Salt") ? unhex(*field("Argon2-Salt")) : std::nullopt;
      if (!kdf || !salt || memory == UINT32_MAX || passes == UINT32_MAX || lanes == UINT32_MAX)
        return std::unexpected(ppk_damaged());
      // An unknown name falls through to Argon2_d here; the next check refuses it before type is
      // used.
      argon2_type type = *kdf == "Argon2id" ? Argon2_id : *kdf == "Argon2i" ? Argon2_i : Argon2_d;
      if (*kdf != "Argon2id" && *kdf != "Argon2i" && *kdf != "Argon2d")
        return std::unexpected("unsupported key derivation " + *kdf);
      // Checked before argon2 runs, because that call is where the memory and time would be spent.
      if (memory > kMaxArgonMemoryKiB || passes > kMaxArgonPasses || lanes > kMaxArgonLanes)
        return std::unexpected(std::string("the key asks for too costly a key derivation"));
      auto derived = argon2(type, memory, passes, lanes, *pass, *salt);
      if (!derived) return std::unexpected(derived.error());
      std::string_view d = derived->bytes();
      if (!aes256_cbc(d.substr(0, 32), d.substr(32, 16), priv.bytes(), false)) return std::unexpected(ppk_damaged());
      mac_key = SecretBytes(std::string(d.substr(48, 32)));
    }
    std::string expected = hmac(EVP_sha256(), mac_key.bytes(),
                                mac_message(algorithm, *encryption, *comment, *pub, priv.bytes()));
    // CRYPTO_memcmp compares one given length, so the sizes must match first; its time does not
    // depend on where the bytes differ.
    mac_ok = expected.size() == mac->size() && CRYPTO_memcmp(expected.data(), mac->data(), mac->size()) == 0;
  } else {
    std::string p = pass.value_or("");
    if (encrypted) {
      SecretBytes material;
      // Version 2 hashes a four-byte big-endian counter followed by the passphrase. Two SHA-1
      // digests give 2 * 20 = 40 bytes, of which the first 32 become the AES key.
      for (char counter : {0, 1}) {
        SecretBytes seq(std::string("\0\0\0", 3) + counter + p);
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(seq.bytes().data()), seq.size(), digest);
        material.bytes().append(reinterpret_cast<char*>(digest), sizeof digest);
      }
      if (!aes256_cbc(material.bytes().substr(0, 32), std::string(16, '\0'), priv.bytes(), false))
        return std::unexpected(ppk_damaged());
    }
    SecretBytes seed(std::string("putty-private-key-file-mac-key") + p);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(seed.bytes().data()), seed.size(), digest);
    mac_key = SecretBytes(std::string(reinterpret_cast<char*>(digest), sizeof digest));
    std::string expected = hmac(EVP_sha1(), mac_key.bytes(),
                                mac_message(algorithm, *encryption, *comment, *pub, priv.bytes()));
    mac_ok = expected.size() == mac->size() && CRYPTO_memcmp(expected.data(), mac->data(), mac->size()) == 0;
  }
  // A wrong passphrase still decrypts to bytes, just meaningless ones, so the MAC is what reveals
  // it. Damage to an encrypted file can look the same and then gets the same message.
  if (!mac_ok) return std::unexpected(encrypted ? std::string("wrong passphrase") : ppk_damaged());

  WireReader r(priv.bytes());
  std::vector<SecretBytes> secret;
  // RSA keeps four integers in the private blob, the other kinds one part. What follows them is
  // left unread, which lets the padding of an encrypted blob pass.
  int count = algorithm == "ssh-rsa" ? 4 : 1;
  for (int i = 0; i < count; ++i) {
    auto part = algorithm == "ssh-ed25519" ? r.string() : r.mpint();
    if (!part) return std::unexpected(ppk_damaged());
    secret.emplace_back(std::string(*part));
  }
  return make_private_key(algorithm, *pub, *comment, std::move(secret));
}

std::expected<SecretBytes, std::string> ppk_private_blob(const PrivateKey& key) {
  SecretBytes blob;
  switch (key.kind) {
    case KeyKind::Rsa:
      for (const auto& part : key.secret) put_mpint(blob.bytes(), part.bytes());
      return blob;
    case KeyKind::Ecdsa:
      put_mpint(blob.bytes(), key.secret[0].bytes());
      return blob;
    case KeyKind::Ed25519:
      put_string(blob.bytes(), key.secret[0].bytes());
      return blob;
    default:
      return std::unexpected(key.pub.algorithm + " keys cannot go to .ppk");
  }
}

std::expected<SecretBytes, std::string> encode_ppk(const PrivateKey& key, const std::optional<std::string>& passphrase) {
  auto plain = ppk_private_blob(key);
  if (!plain) return std::unexpected(plain.error());
  bool encrypt = passphrase && !passphrase->empty();
  std::string encryption = encrypt ? "aes256-cbc" : "none";
  std::string comment = clean_comment(key.pub.comment);
  std::string kdf_lines;
  SecretBytes mac_key;
  SecretBytes derived;
  if (encrypt) {
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1)
      return std::unexpected(std::string("the random generator failed"));
    // aes256_cbc adds no padding itself, so the blob must fill whole blocks: 36 bytes grow to 48.
    // This has to come before the MAC, which covers the added bytes as well.
    while (plain->size() % 16 != 0) {
      unsigned char b = 0;
      RAND_bytes(&b, 1);
      plain->bytes() += char(b);
    }
    auto d = argon2(Argon2_id, kExportMemoryKiB, kExportPasses, kExportLanes, *passphrase, salt);
    if (!d) return std::unexpected(d.error());
    derived = std::move(*d);
    mac_key = SecretBytes(derived.bytes().substr(48, 32));
    kdf_lines = "Key-Derivation: Argon2id\nArgon2-Memory: " + std::to_string(kExportMemoryKiB) +
                "\nArgon2-Passes: " + std::to_string(kExportPasses) +
                "\nArgon2-Parallelism: " + std::to_string(kExportLanes) + "\nArgon2-Salt: " + hex(salt) + "\n";
  }
  std::string mac = hmac(EVP_sha256(), mac_key.bytes(),
                         mac_message(key.pub.algorithm, encryption, comment, key.pub.blob, plain->bytes()));
  SecretBytes body(plain->bytes());
  if (encrypt && !aes256_cbc(derived.bytes().substr(0, 32), derived.bytes().substr(32, 16), body.bytes(), true))
    return std::unexpected(std::string("encryption failed"));
  auto [pub_lines, pub_count] = base64_lines(key.pub.blob);
  auto [priv_lines, priv_count] = base64_lines(body.bytes());
  // Without a passphrase these lines are the private key in plain base64, so they move into a
  // SecretBytes.
  SecretBytes wipe(std::move(priv_lines));
  SecretBytes out("PuTTY-User-Key-File-3: " + key.pub.algorithm + "\nEncryption: " + encryption +
                  "\nComment: " + comment + "\nPublic-Lines: " + std::to_string(pub_count) + "\n" + pub_lines +
                  "\n" + kdf_lines + "Private-Lines: " + std::to_string(priv_count) + "\n" + wipe.bytes() +
                  "\nPrivate-MAC: " + hex(mac) + "\n");
  return out;
}

}  // namespace uvo
