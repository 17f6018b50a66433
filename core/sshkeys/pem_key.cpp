// PEM-armoured private keys (PKCS#1 RSA with or without the legacy "DEK-Info" encryption,
// PKCS#8 plain or encrypted, SEC1 EC, DSA), decoded by OpenSSL and turned into the program's
// key record.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "core/sshkeys/key.hpp"

namespace uvo {
namespace {

struct PassInput {
  const std::optional<std::string>* passphrase;
  bool asked = false;
};

int give_passphrase(char* buf, int size, int, void* userdata) {
  auto* in = static_cast<PassInput*>(userdata);
  in->asked = true;
  if (!*in->passphrase) return -1;
  const std::string& p = **in->passphrase;
  if (int(p.size()) > size) return -1;
  std::copy(p.begin(), p.end(), buf);
  return int(p.size());
}

std::optional<SecretBytes> bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || !bn) return std::nullopt;
  SecretBytes out(std::string(size_t(BN_num_bytes(bn)), '\0'));
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.bytes().data()));
  BN_clear_free(bn);
  return out;
}

std::string openssl_failure(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The uncompressed point of an EC key (SEC1 files may hold it compressed).
std::optional<std::string> ec_point(EVP_PKEY* key, int nid) {
  unsigned char buf[160];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) return std::nullopt;
  if (len > 0 && buf[0] == 4) return std::string(reinterpret_cast<char*>(buf), len);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  EC_POINT* point = group ? EC_POINT_new(group) : nullptr;
  std::optional<std::string> out;
  if (point && EC_POINT_oct2point(group, point, buf, len, nullptr) == 1) {
    unsigned char full[160];
    size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, full, sizeof full, nullptr);
    if (n > 0) out = std::string(reinterpret_cast<char*>(full), n);
  }
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return out;
}

KeyResult from_evp(EVP_PKEY* key) {
  std::string blob;
  std::vector<SecretBytes> secret;
  auto need = [](std::optional<SecretBytes> v) -> std::optional<SecretBytes> { return v; };
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: {
      unsigned char pub[32], seed[32];
      size_t pl = sizeof pub, sl = sizeof seed;
      if (EVP_PKEY_get_raw_public_key(key, pub, &pl) != 1 || EVP_PKEY_get_raw_private_key(key, seed, &sl) != 1)
        return std::unexpected(openssl_failure("the Ed25519 key cannot be read"));
      put_string(blob, "ssh-ed25519");
      put_string(blob, std::string_view(reinterpret_cast<char*>(pub), pl));
      secret.emplace_back(std::string(reinterpret_cast<char*>(seed), sl));
      OPENSSL_cleanse(seed, sizeof seed);
      return make_private_key("ssh-ed25519", blob, "", std::move(secret));
    }
    case EVP_PKEY_RSA: {
      auto n = bn_param(key, OSSL_PKEY_PARAM_RSA_N), e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
      auto d = bn_param(key, OSSL_PKEY_PARAM_RSA_D), p = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
      auto q = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
      auto iqmp = bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      if (!n || !e || !d || !p || !q || !iqmp) return std::unexpected(std::string("the RSA key lacks its factors"));
      put_string(blob, "ssh-rsa");
      put_mpint(blob, e->bytes());
      put_mpint(blob, n->bytes());
      for (auto* part : {&*d, &*p, &*q, &*iqmp}) secret.push_back(std::move(*part));
      return make_private_key("ssh-rsa", blob, "", std::move(secret));
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t glen = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1)
        return std::unexpected(std::string("the EC key names no curve"));
      std::string_view g(group);
      int nid = g == "prime256v1" || g == "P-256"   ? NID_X9_62_prime256v1
                : g == "secp384r1" || g == "P-384" ? NID_secp384r1
                : g == "secp521r1" || g == "P-521" ? NID_secp521r1
                                                   : 0;
      if (!nid) return std::unexpected("unsupported curve " + std::string(g));
      std::string curve = nid == NID_X9_62_prime256v1 ? "nistp256" : nid == NID_secp384r1 ? "nistp384" : "nistp521";
      auto point = ec_point(key, nid);
      auto scalar = need(bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY));
      if (!point || !scalar) return std::unexpected(std::string("the EC key cannot be read"));
      std::string alg = "ecdsa-sha2-" + curve;
      put_string(blob, alg);
      put_string(blob, curve);
      put_string(blob, *point);
      secret.push_back(std::move(*scalar));
      return make_private_key(alg, blob, "", std::move(secret));
    }
    case EVP_PKEY_DSA: {
      auto p = bn_param(key, OSSL_PKEY_PARAM_FFC_P), q = bn_param(key, OSSL_PKEY_PARAM_FFC_Q);
      auto g = bn_param(key, OSSL_PKEY_PARAM_FFC_G), y = bn_param(key, OSSL_PKEY_PARAM_PUB_KEY);
      auto x = bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
      if (!p || !q || !g || !y || !x) return std::unexpected(std::string("the DSA key cannot be read"));
      put_string(blob, "ssh-dss");
      for (auto* part : {&*p, &*q, &*g, &*y}) put_mpint(blob, part->bytes());
      secret.push_back(std::move(*x));
      return make_private_key("ssh-dss", blob, "", std::move(secret));
    }
    default:
      return std::unexpected(std::string("unsupported key type"));
  }
}

}  // namespace

KeyResult decode_pem_key(std::string_view text, const std::optional<std::string>& passphrase) {
  bool encrypted = text.find("ENCRYPTED") != std::string_view::npos;
  if (encrypted && !passphrase) return std::unexpected(std::string(kKeyEncrypted));
  BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
  if (!bio) return std::unexpected(std::string("out of memory"));
  PassInput input{&passphrase};
  ERR_clear_error();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, give_passphrase, &input);
  BIO_free(bio);
  if (!key) {
    ERR_clear_error();
    if (encrypted) return std::unexpected(std::string("wrong passphrase, or the key file is damaged"));
    return std::unexpected(std::string("the PEM key file cannot be decoded"));
  }
  KeyResult out = from_evp(key);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace uvo
