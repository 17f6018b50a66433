#pragma once
// The user's keys as the program holds them: public-key lines (parsed, normalised and
// fingerprinted), private keys decoded from the OpenSSH, PEM and PuTTY formats, and the rule
// that finds the key in an authorized_keys line.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ssh/ssh_error.hpp"
#include "core/sshkeys/wire.hpp"

namespace uvo {

enum class KeyKind { Ed25519, Rsa, Ecdsa, Dsa, Other };

// A public key: its SSH algorithm name, the key blob (wire encoding) and the comment bytes.
struct PublicKey {
  std::string algorithm;
  std::string blob;
  std::string comment;
};

// A decoded private key. `secret` holds the private numbers in the order PuTTY's files keep
// them (Ed25519: the 32-byte seed; RSA: d, p, q, iqmp; ECDSA: the scalar; DSA: x), as
// big-endian magnitudes; the public parts live in the blob.
struct PrivateKey {
  KeyKind kind = KeyKind::Other;
  PublicKey pub;
  std::vector<SecretBytes> secret;
};

// What a key file's decoding failed with; only its text is used.
using KeyResult = std::expected<PrivateKey, std::string>;

// The text a key read without passphrase fails with when it is encrypted.
inline constexpr const char* kKeyEncrypted = "The key is encrypted";

// "<path>.pub".
std::filesystem::path public_key_path(const std::filesystem::path& path);

// The longest valid UTF-8 prefix of a comment.
std::string comment_text(std::string_view bytes);
// The same with control characters turned into spaces and outer spaces dropped: a comment that
// is written into a line-based file (".pub", authorized_keys, ".ppk") stays on its line.
std::string clean_comment(std::string_view bytes);

// A public-key line, trimmed of white space; nothing when its algorithm is unknown or its blob
// does not decode as a key of that algorithm.
std::optional<PublicKey> parse_public_key_line(std::string_view line);
// Algorithm, space, base64 blob, and space and comment when there is one. Control characters
// in the comment become spaces, so the line stays one line wherever it is written.
std::string public_key_line(const PublicKey& key);

std::optional<std::string> public_key_fingerprint(std::string_view line);

// Key type and key data of a public-key or authorized_keys line; options before the type and
// the comment after the data are ignored.
std::optional<std::pair<std::string, std::string>> split_key_line(std::string_view line);

// Reads and decodes a private key file (OpenSSH, PEM PKCS#1/PKCS#8/SEC1, PuTTY v2/v3).
KeyResult load_private_key(const std::filesystem::path& path, const std::optional<std::string>& passphrase);
KeyResult decode_private_key(std::string_view text, const std::optional<std::string>& passphrase);

// The normalised public-key line of the key pair whose private key is at `path`: the ".pub"
// file when it parses, else the private key's own public key.
SshResult<std::string> read_public_key(const std::filesystem::path& path,
                                       const std::optional<std::string>& passphrase);

// ---- the formats (one file each) ----
KeyResult decode_openssh_key(std::string_view text, const std::optional<std::string>& passphrase);
KeyResult decode_pem_key(std::string_view text, const std::optional<std::string>& passphrase);
KeyResult decode_ppk_key(std::string_view text, const std::optional<std::string>& passphrase);

// Builds the key of `kind` from its public blob and private numbers (checks their count).
KeyResult make_private_key(std::string algorithm, std::string blob, std::string comment,
                           std::vector<SecretBytes> secret);

}  // namespace uvo
