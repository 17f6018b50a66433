#pragma once
// Bitvise SSH Client's saved profiles (".tlp", ".bscp"): the part of their binary layout that
// holds host, port, user and the obfuscation flag, and putting a public key on a server through
// its command-line client sexec with the user's profile.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo {

struct BitviseProfile {
  std::string host;
  std::string user;
  uint16_t port = 22;
  uint8_t obfuscated = 0;
};

struct BitviseProfileEntry {
  std::string path;
  std::string name;
  std::string host;
  uint16_t port = 22;
  std::string user;
  std::optional<std::string> problem;  // "obfuscated", "unsupported"
};

// At most 16 MiB are read; every failure of the layout is "ssh.bitvise" with its message.
Result<BitviseProfile> read_bitvise_profile(const std::filesystem::path& path);
Result<BitviseProfile> parse_bitvise_profile(std::string_view bytes);
bool has_control_char(std::string_view text);

// The profiles of a folder (not recursive), sorted by name ignoring case.
Result<std::vector<BitviseProfileEntry>> list_bitvise_profiles(const std::filesystem::path& folder);

// An absolute path of a regular file (not a link) named sexec.exe in any ASCII case.
bool is_sexec_path(const std::filesystem::path& path);

// The shell command line that appends the key to ~/.ssh/authorized_keys unless a line equals it.
std::string bitvise_remote_script(const std::string& key_line);

// The arguments sexec gets (without the program).
std::vector<std::string> sexec_arguments(const std::filesystem::path& profile, const std::string& host,
                                         uint16_t port, const std::string& user, const std::string& key_line);

// Checks that the profile still describes this server, then runs sexec with it; fails with
// sexec's exit code, or after `limit` with the process ended.
Result<void> bitvise_install_worker(const std::filesystem::path& profile, const std::string& host,
                                    const std::string& user, uint16_t port, const std::string& key_line,
                                    const std::optional<std::string>& sexec_path,
                                    std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace uvo
