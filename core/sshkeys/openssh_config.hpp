#pragma once
// A small reader of OpenSSH's client configuration: Host and Match blocks, Include followed as
// OpenSSH follows it when a home folder is given, and the host aliases it defines resolved to
// host, port, user, identity file and jump host as `ssh -G alias` resolves them. Match criteria
// that need nothing run are decided as ssh decides them (all, host, originalhost, user, localuser,
// canonical, final, with the second pass that final and canonicalization ask for); a Match exec
// is never run and counts as not matching, as does localnetwork. Bytes that are not UTF-8 are
// kept as they are.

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
  std::vector<std::string> patterns;  // a Host line's words; empty for a Match block
  std::optional<std::string> match;   // a Match line's criteria, as written
  // The blocks the Include lines that brought this one in stood in: each must apply too.
  std::vector<size_t> inside;
  // Lines after an Include go on in the block it stood in: that block's index, whose
  // condition, decided once where it stands, this one shares.
  std::optional<size_t> continues;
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
// The name of the user on this computer, for Match localuser and as the default remote user.
std::string ssh_local_user();
std::optional<std::string> ssh_config_value(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                            std::string_view keyword, const std::string& local_user = ssh_local_user());
// Every value of a keyword that accumulates (IdentityFile), in order.
std::vector<std::string> ssh_config_values(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                           std::string_view keyword,
                                           const std::string& local_user = ssh_local_user());

// A Match line whose block was read as not matching because a criterion of it was left
// undecided: "exec" (the command is never run) or "localnetwork" (never looked up).
struct OpenSshNote {
  std::string criterion;
  std::string match;  // the line's criteria, as written
};

// The aliases in order of first appearance (patterns with "*", "?" or "!" skipped). With a home
// folder, Include files are read (relative ones under <home>/.ssh) and the identity file is the
// first of those OpenSSH would try (the configured ones, else its default names) that exists.
// `notes` gets each Match line left undecided while an alias was resolved, once.
std::vector<OpenSshHost> openssh_hosts(std::string_view text, const std::optional<std::filesystem::path>& home = std::nullopt,
                                       const std::string& local_user = ssh_local_user(),
                                       std::vector<OpenSshNote>* notes = nullptr);

}  // namespace uvo
