// The OpenSSH private-key format ("openssh-key-v1"): one key, its private section optionally
// encrypted with an AES mode under a bcrypt_pbkdf key.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/text/base64.hpp"
#include "core/sshkeys/bcrypt_pbkdf.hpp"
#include "core/sshkeys/key.hpp"
#include "core/sshkeys/openssh_key.hpp"

namespace uvo {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// More rounds than any real key uses would only let a file hold the program up.
constexpr uint32_t kMaxRounds = 1024;

struct Cipher {
  std::string_view name;
  const EVP_CIPHER* (*make)();
  size_t key_len, iv_len, block;
};

const Cipher kCiphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16}, {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16}, {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16}, {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16},
};

const Cipher* find_cipher(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

// Runs the cipher over `data` in place (no padding: the length is a multiple of the block).
bool run_cipher(const Cipher& c, std::string_view key_iv, std::string& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key_iv.data());
  bool ok = ctx && EVP_CipherInit_ex(ctx, c.make(), nullptr, k, k + c.key_len, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int out_len = 0, final_len = 0;
  auto* d = reinterpret_cast<unsigned char*>(data.data());
  ok = ok && EVP_CipherUpdate(ctx, d, &out_len, d, int(data.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, d + out_len, &final_len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string openssh_damaged() { return "the OpenSSH key file is damaged"; }

}  // namespace

KeyResult decode_openssh_key(std::string_view text, const std::optional<std::string>& passphrase) {
  size_t begin = text.find(kBegin);
  size_t end = text.find(kEnd, begin);
  if (begin == std::string_view::npos || end == std::string_view::npos) return std::unexpected(openssh_damaged());
  std::string armoured;
  for (char ch : text.substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') armoured += ch;
  auto raw = base64_decode(armoured);
  if (!raw) return std::unexpected(openssh_damaged());
  SecretBytes binary(std::move(*raw));
  WireReader r(binary.bytes());
  auto magic = r.take(kMagic.size());
  auto cipher_name = r.string();
  auto kdf_name = r.string();
  auto kdf_options = r.string();
  auto count = r.u32();
  auto outer_blob = r.string();
  auto section = r.string();
  if (!magic || *magic != kMagic || !section || !count || *count != 1) return std::unexpected(openssh_damaged());
  SecretBytes plain{std::string(*section)};
  if (*cipher_name != "none") {
    const Cipher* cipher = find_cipher(*cipher_name);
    if (!cipher) return std::unexpected("unsupported key cipher " + std::string(*cipher_name));
    if (*kdf_name != "bcrypt") return std::unexpected("unsupported key derivation " + std::string(*kdf_name));
    if (!passphrase) return std::unexpected(std::string(kKeyEncrypted));
    WireReader o(*kdf_options);
    auto salt = o.string();
    auto rounds = o.u32();
    if (!salt || !rounds || *rounds == 0 || plain.size() % cipher->block != 0) return std::unexpected(openssh_damaged());
    if (*rounds > kMaxRounds) return std::unexpected(std::string("the key asks for too many key-derivation rounds"));
    SecretBytes key_iv(bcrypt_pbkdf(*passphrase, *salt, *rounds, cipher->key_len + cipher->iv_len));
    if (!run_cipher(*cipher, key_iv.bytes(), plain.bytes(), false)) return std::unexpected(openssh_damaged());
  }
  WireReader p(plain.bytes());
  auto check1 = p.u32();
  auto check2 = p.u32();
  if (!check1 || !check2 || *check1 != *check2)
    return std::unexpected(*cipher_name != "none" ? std::string("wrong passphrase") : openssh_damaged());
  auto algorithm = p.string();
  if (!algorithm) return std::unexpected(openssh_damaged());
  std::string alg(*algorithm);
  std::string blob;
  put_string(blob, alg);
  std::vector<SecretBytes> secret;
  if (alg == "ssh-ed25519") {
    auto pk = p.string();
    auto sk = p.string();
    if (!pk || !sk || sk->size() != 64) return std::unexpected(openssh_damaged());
    put_string(blob, *pk);
    secret.emplace_back(std::string(sk->substr(0, 32)));
  } else if (alg == "ssh-rsa") {
    auto n = p.mpint(), e = p.mpint(), d = p.mpint(), iqmp = p.mpint(), pp = p.mpint(), q = p.mpint();
    if (!q) return std::unexpected(openssh_damaged());
    put_mpint(blob, *e);
    put_mpint(blob, *n);
    for (auto part : {*d, *pp, *q, *iqmp}) secret.emplace_back(std::string(part));
  } else if (alg.starts_with("ecdsa-sha2-")) {
    auto curve = p.string(), point = p.string();
    auto d = p.mpint();
    if (!d) return std::unexpected(openssh_damaged());
    put_string(blob, *curve);
    put_string(blob, *point);
    secret.emplace_back(std::string(*d));
  } else if (alg == "ssh-dss") {
    auto pp = p.mpint(), q = p.mpint(), g = p.mpint(), y = p.mpint(), x = p.mpint();
    if (!x) return std::unexpected(openssh_damaged());
    for (auto part : {*pp, *q, *g, *y}) put_mpint(blob, part);
    secret.emplace_back(std::string(*x));
  } else {
    return std::unexpected("unsupported key type " + alg);
  }
  auto comment = p.string();
  if (!comment) return std::unexpected(openssh_damaged());
  // The private section repeats the public key; a mismatch means a damaged or forged file.
  if (blob != *outer_blob) return std::unexpected(openssh_damaged());
  return make_private_key(alg, blob, std::string(*comment), std::move(secret));
}

std::expected<SecretBytes, std::string> encode_openssh_key(const PrivateKey& key,
                                                           const std::optional<std::string>& passphrase,
                                                           uint32_t rounds) {
  // The public parts come from the blob, the private ones from `secret`, in the order the
  // format keeps them for each kind.
  WireReader blob(key.pub.blob);
  blob.string();
  SecretBytes fields;
  std::string& f = fields.bytes();
  switch (key.kind) {
    case KeyKind::Ed25519: {
      auto pk = blob.string();
      if (!pk || key.secret.size() != 1) return std::unexpected(openssh_damaged());
      put_string(f, *pk);
      SecretBytes sk(key.secret[0].bytes() + std::string(*pk));
      put_string(f, sk.bytes());
      break;
    }
    case KeyKind::Rsa: {
      auto e = blob.mpint(), n = blob.mpint();
      if (!e || !n || key.secret.size() != 4) return std::unexpected(openssh_damaged());
      // secret: d, p, q, iqmp; the file: n, e, d, iqmp, p, q.
      put_mpint(f, *n);
      put_mpint(f, *e);
      put_mpint(f, key.secret[0].bytes());
      put_mpint(f, key.secret[3].bytes());
      put_mpint(f, key.secret[1].bytes());
      put_mpint(f, key.secret[2].bytes());
      break;
    }
    case KeyKind::Ecdsa: {
      auto curve = blob.string(), point = blob.string();
      if (!curve || !point || key.secret.size() != 1) return std::unexpected(openssh_damaged());
      put_string(f, *curve);
      put_string(f, *point);
      put_mpint(f, key.secret[0].bytes());
      break;
    }
    case KeyKind::Dsa: {
      for (int i = 0; i < 4; ++i) {
        auto part = blob.mpint();
        if (!part) return std::unexpected(openssh_damaged());
        put_mpint(f, *part);
      }
      if (key.secret.size() != 1) return std::unexpected(openssh_damaged());
      put_mpint(f, key.secret[0].bytes());
      break;
    }
    case KeyKind::Other:
      return std::unexpected("unsupported key type " + key.pub.algorithm);
  }
  bool encrypt = passphrase && !passphrase->empty();
  const Cipher& cipher = *find_cipher("aes256-ctr");
  std::string salt(16, '\0');
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1 ||
      (encrypt && RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(salt.size())) != 1))
    return std::unexpected(std::string("the random generator failed"));

  SecretBytes section;
  std::string& s = section.bytes();
  put_u32(s, check);
  put_u32(s, check);
  put_string(s, key.pub.algorithm);
  s += f;
  put_string(s, key.pub.comment);
  size_t block = encrypt ? cipher.block : 8;
  for (char pad = 1; s.size() % block != 0; ++pad) s += pad;

  std::string out(kMagic);
  put_string(out, encrypt ? "aes256-ctr" : "none");
  put_string(out, encrypt ? "bcrypt" : "none");
  std::string options;
  if (encrypt) {
    put_string(options, salt);
    put_u32(options, rounds);
    SecretBytes key_iv(bcrypt_pbkdf(*passphrase, salt, rounds, cipher.key_len + cipher.iv_len));
    if (!run_cipher(cipher, key_iv.bytes(), s, true)) return std::unexpected(std::string("encryption failed"));
  }
  put_string(out, options);
  put_u32(out, 1);
  put_string(out, key.pub.blob);
  put_string(out, s);
  SecretBytes binary(std::move(out));

  SecretBytes text(std::string(kBegin) + "\n");
  std::string encoded = base64_encode(binary.bytes());
  for (size_t i = 0; i < encoded.size(); i += 70) text.bytes() += encoded.substr(i, 70) + "\n";
  SecretBytes wipe_encoded(std::move(encoded));
  text.bytes() += std::string(kEnd) + "\n";
  return text;
}

}  // namespace uvo
