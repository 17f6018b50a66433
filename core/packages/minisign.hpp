#pragma once
// Checking a minisign signature (legacy "Ed" and pre-hashed "ED" forms) with an Ed25519 public
// key, both given as the standard Base64 of their text files, as the catalogue and the
// application configuration carry them.

#include <string>
#include <string_view>

#include "core/error/command_error.hpp"

namespace uvo {

// Standard Base64 (surrounding white space ignored) that must decode to UTF-8 text. Fails with
// "packages.signature".
Result<std::string> decode_base64_text(std::string_view text);

// Verifies `data` against the signature file's text with the public key file's text (each
// Base64-wrapped). Fails with "packages.signature" and minisign's own wording.
Result<void> verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                             std::string_view data);

}  // namespace uvo
