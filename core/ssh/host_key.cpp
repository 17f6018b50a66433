/*
 * Reads the algorithm name from the front of a key blob and hashes the whole blob into its
 * fingerprint text.
 */
#include "core/ssh/host_key.hpp"

#include <cstdint>

#include <openssl/sha.h>

#include "core/text/base64.hpp"

namespace uvo {

std::optional<std::string> key_blob_algorithm(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = (uint8_t(blob[0]) << 24) | (uint8_t(blob[1]) << 16) | (uint8_t(blob[2]) << 8) |
               uint8_t(blob[3]);
  // Subtracting from the size, which is at least 4 here, avoids the overflow that n + 4 could
  // have.
  if (n > blob.size() - 4) return std::nullopt;
  std::string name(blob.substr(4, n));
  // A certificate counts as the key it certifies.
  constexpr std::string_view kCert = "-cert-v01@openssh.com";
  if (name.size() > kCert.size() && name.ends_with(kCert)) {
    name.resize(name.size() - kCert.size());
    if (name.starts_with("sk-")) name += "@openssh.com";
  }
  if (name.starts_with("rsa-sha2-")) name = "ssh-rsa";
  return name;
}

std::string key_fingerprint(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  // 32 digest bytes encode to 44 characters, the last one padding.
  std::string b64 = base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

HostKeyInfo host_key_info(std::string_view blob) {
  // An unreadable blob gets an empty algorithm but still a fingerprint.
  return {key_blob_algorithm(blob).value_or(""), key_fingerprint(blob)};
}

}  // namespace uvo
