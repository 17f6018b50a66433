#pragma once
// The user's key folder: which files in it are key pairs, the record that describes one, and
// making a new Ed25519 pair there.

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <string>
#include <vector>

#include "core/error/command_error.hpp"
#include "core/sshkeys/key.hpp"

namespace uvo {

struct KeyPairInfo {
  std::string path;
  std::string public_line;
  std::string algorithm;
  std::string fingerprint;
  std::string comment;
  bool encrypted = false;
};

// $UVO_RUDI_SSH_DIR as given, else ~/.ssh.
std::filesystem::path key_folder();

// Every key pair of the folder (a ".pub" file that parses beside a private key file), in the
// byte order of the paths; empty when the folder cannot be listed.
std::vector<KeyPairInfo> list_key_pairs(const std::filesystem::path& folder);

KeyPairInfo read_key_info(const std::filesystem::path& private_key, const PublicKey& pub);

// Letters, digits, ".", "_" and "-"; at least one; not starting with ".".
bool valid_key_name(std::string_view name);

// A new Ed25519 pair "<folder>/<name>" and its ".pub". The private key is created 0600 and
// the public key 0644, both exclusively, so a file that appears meanwhile is never written
// over ("ssh.keyExists"); a missing folder is made 0700.
Result<KeyPairInfo> generate_ed25519_key(const std::filesystem::path& folder, const std::string& name,
                                         const std::optional<std::string>& passphrase, const std::string& comment);

// Creates `path` exclusively with `mode` (never following a link), writes the bytes whole and
// flushes them; a file already there is never opened ("ssh.keyExists"), and a failed write
// leaves no part of the key behind.
Result<void> write_new_key_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Writes a key file to `target`, replacing what is there: the bytes go to "<target>.uvo-code-tmp",
// created exclusively 0600, which is then renamed over the target. When that name is taken (another
// export under way, or a file put there to catch the key) nothing is written: "ssh.keyExists".
Result<void> replace_key_file(const std::filesystem::path& target, std::string_view bytes);

// A fresh Ed25519 key with the given comment.
KeyResult new_ed25519_key(std::string comment);

}  // namespace uvo
