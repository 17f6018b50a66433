#pragma once
// A small reader of OpenSSH's client configuration: Host blocks and their options (Match blocks
// never apply, no token but "~" is expanded), Include followed as OpenSSH follows it when a home
// folder is given, and the host aliases it defines resolved to host, port, user, identity file
// and jump host as `ssh -G alias` resolves them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uvo {

struct SshConfigBlock {
  std::vector<std::string> patterns;  // empty for a Match block
  // The Host lines an Include inside them brought this block in under: each must match too.
  std::vector<std::vector<std::string>> guards;
  std::vector<std::pair<std::string, std::string>> entries;  // lower-case keyword, value
};

// The texts of the files an Include names (one argument, "~" and globs not yet expanded), in
// the order OpenSSH reads them.
using SshConfigIncluder = std::function<std::vector<std::string>(std::string_view pattern)>;
// Includes nested deeper than this are not followed (OpenSSH's own limit).
inline constexpr int kMaxConfigIncludeDepth = 16;

struct OpenSshHost {
  std::string name;
  std::string host;
  uint16_t port = 22;
  std::string user;
  std::optional<std::string> identity_file;
  std::optional<std::string> jump;
};

// Starts with the implicit "*" block; Include lines are followed through `include` when given.
std::vector<SshConfigBlock> parse_ssh_config(std::string_view text, const SshConfigIncluder& include = {});
// Bytes, "*" and "?": case counts, as it does for OpenSSH's Host patterns.
bool ssh_pattern_match(std::string_view pattern, std::string_view text);
std::optional<std::string> ssh_config_value(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                            std::string_view keyword);
// Every value of a keyword that accumulates (IdentityFile), in order.
std::vector<std::string> ssh_config_values(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                           std::string_view keyword);

// The aliases in order of first appearance (patterns with "*", "?" or "!" skipped). With a home
// folder, Include files are read (relative ones under <home>/.ssh) and the identity file is the
// first of those OpenSSH would try (the configured ones, else its default names) that exists.
std::vector<OpenSshHost> openssh_hosts(std::string_view text, const std::optional<std::filesystem::path>& home = std::nullopt);

}  // namespace uvo
