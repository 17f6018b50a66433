#pragma once
// Writing the OpenSSH private-key format: the armoured text of one key of any kind the readers
// decode, encrypted with aes256-ctr under bcrypt_pbkdf (a fresh salt) when a passphrase is given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/sshkeys/key.hpp"

namespace uvo {

std::expected<SecretBytes, std::string> encode_openssh_key(const PrivateKey& key,
                                                           const std::optional<std::string>& passphrase,
                                                           uint32_t rounds = 16);

}  // namespace uvo
