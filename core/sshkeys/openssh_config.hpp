#pragma once
// A small reader of OpenSSH's client configuration: Host blocks and their options (Match blocks
// never apply, Include is kept as an option and not followed, no token is expanded), and the
// host aliases it defines resolved to host, port, user, identity file and jump host.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uvo {

struct SshConfigBlock {
  std::vector<std::string> patterns;  // empty for a Match block
  std::vector<std::pair<std::string, std::string>> entries;  // lower-case keyword, value
};

struct OpenSshHost {
  std::string name;
  std::string host;
  uint16_t port = 22;
  std::string user;
  std::optional<std::string> identity_file;
  std::optional<std::string> jump;
};

// Starts with the implicit "*" block.
std::vector<SshConfigBlock> parse_ssh_config(std::string_view text);
bool ssh_pattern_match(std::string_view pattern, std::string_view text);
std::optional<std::string> ssh_config_value(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                            std::string_view keyword);
// The aliases in order of first appearance (patterns with "*", "?" or "!" skipped).
std::vector<OpenSshHost> openssh_hosts(std::string_view text);

}  // namespace uvo
