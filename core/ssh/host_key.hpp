#pragma once
// Server and user keys as the SSH layer compares and shows them: the key blob (the key's SSH
// wire encoding), its algorithm name and its OpenSSH SHA-256 fingerprint text.

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

struct HostKeyInfo {
  std::string algorithm;    // "ssh-ed25519", "ssh-rsa" ...
  std::string fingerprint;  // "SHA256:" + 43 base64 characters
};

// The first string of a key blob: the key's algorithm name ("ssh-rsa" for every RSA key).
// Certificates name the key they certify. Nothing when the blob does not start with a string.
std::optional<std::string> key_blob_algorithm(std::string_view blob);

// "SHA256:" and the unpadded base64 of the blob's SHA-256 digest.
std::string key_fingerprint(std::string_view blob);

HostKeyInfo host_key_info(std::string_view blob);

}  // namespace uvo
