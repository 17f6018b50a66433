/*
 * Computes SHA-256 over data added in pieces, using OpenSSL's EVP interface. Failure is remembered
 * in ok_, so callers need only check the result of finishing.
 */
#include "core/text/sha256.hpp"

#include <openssl/evp.h>

namespace uvo {

struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  ok_ = context_->md && EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) == 1;
}
// Defined here, where Context is a complete type.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::add(std::string_view bytes) {
  // Once ok_ is false the update is skipped, so one failed step spoils the whole digest.
  ok_ = ok_ && EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256Digest> Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned len = 0;
  const bool done = ok_ && EVP_DigestFinal_ex(context_->md.get(), out.data(), &len) == 1 && len == out.size();
  // Ends the stream: later calls to add do nothing and a second finish returns nullopt.
  ok_ = false;
  if (!done) return std::nullopt;
  return out;
}

std::optional<std::string> Sha256Stream::finish_hex() {
  auto digest = finish();
  if (!digest) return std::nullopt;
  return sha256_hex(*digest);
}

std::string sha256_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first: 0xAF gives "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace uvo
