#pragma once
// bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH private keys: PBKDF2-like
// rounds of SHA-512 and the bcrypt hash (Eksblowfish keyed by the hashed passphrase and salt),
// the output bytes spread over the rounds' blocks as OpenBSD defines it.

#include <cstdint>
#include <string>
#include <string_view>

namespace uvo {

// `length` bytes (1 to 1024) from the passphrase and salt after `rounds` (at least 1) rounds.
std::string bcrypt_pbkdf(std::string_view passphrase, std::string_view salt, uint32_t rounds, size_t length);

}  // namespace uvo
