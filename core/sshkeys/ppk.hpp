#pragma once
// PuTTY's key-file format: reading versions 2 and 3, writing version 3 (Argon2id and
// AES-256-CBC when a passphrase is given, HMAC-SHA-256 over the key either way).

#include <expected>
#include <optional>
#include <string>

#include "core/sshkeys/key.hpp"

namespace uvo {

// The private blob PuTTY keeps for the key, or a failure naming the algorithm for kinds that
// have none here ("ssh-dss keys cannot go to .ppk").
std::expected<SecretBytes, std::string> ppk_private_blob(const PrivateKey& key);

// The whole file text. `passphrase` empty or absent: unencrypted.
std::expected<SecretBytes, std::string> encode_ppk(const PrivateKey& key, const std::optional<std::string>& passphrase);

// Standard padded base64 in lines of 64 characters, joined with line feeds; the line count.
std::pair<std::string, size_t> base64_lines(std::string_view bytes);

}  // namespace uvo
