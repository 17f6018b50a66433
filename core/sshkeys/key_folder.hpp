#pragma once
// The user's key folder: which files in it are key pairs, the record that describes one, and
// making a new Ed25519 pair there.

#include <filesystem>
#include <optional>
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

// A fresh Ed25519 key with the given comment.
KeyResult new_ed25519_key(std::string comment);

}  // namespace uvo
