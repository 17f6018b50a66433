#include "core/sshkeys/openssh_config.hpp"

#include <algorithm>
#include <charconv>
#include <glob.h>

#include "core/analysis/engine.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// "*" runs and "?" bytes. Matching resumes after the last "*" on a mismatch, which finds a
// match exactly when trying every suffix would, in |pattern| x |text|.
bool wildcard_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, resume = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ti;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<uint16_t> port_value(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return port;
}

bool is_space_or_equals(char32_t c) { return c == '=' || (c < 0x80 && std::isspace(int(c))); }

// A Host line's patterns: one matches and no negated one does.
bool patterns_apply(const std::vector<std::string>& patterns, std::string_view alias) {
  bool applies = false;
  for (const auto& pattern : patterns) {
    if (pattern.empty()) {
      applies = applies || alias.empty();
    } else if (pattern[0] == '!') {
      if (wildcard_match(std::string_view(pattern).substr(1), alias)) return false;
    } else if (wildcard_match(pattern, alias)) {
      applies = true;
    }
  }
  return applies;
}

bool block_applies(const SshConfigBlock& block, std::string_view alias) {
  if (block.patterns.empty() || !patterns_apply(block.patterns, alias)) return false;
  for (const auto& guard : block.guards)
    if (!patterns_apply(guard, alias)) return false;
  return true;
}

// One file's lines into `blocks`. Lines before the file's first Host line belong to the block
// the Include stood in; the file's Host blocks apply only where that block does; after the
// Include, the block it stood in goes on.
void parse_into(std::string_view text, std::vector<SshConfigBlock>& blocks, const SshConfigIncluder& include,
                int depth) {
  const SshConfigBlock outer{blocks.back().patterns, blocks.back().guards, {}};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line = trim_white(raw);
    if (end == text.size() && line.empty()) break;
    if (line.empty() || line[0] == '#') continue;
    size_t cut = 0;
    while (cut < line.size() && !is_space_or_equals(uint8_t(line[cut]))) ++cut;
    if (cut == line.size()) continue;
    std::string keyword = lower_ascii(line.substr(0, cut));
    size_t from = cut;
    while (from < line.size() && is_space_or_equals(uint8_t(line[from]))) ++from;
    std::string value = trim_white(line.substr(from));
    size_t a = value.find_first_not_of('"');
    value = a == std::string::npos ? "" : value.substr(a, value.find_last_not_of('"') - a + 1);
    auto guards_here = [&] {
      auto g = outer.guards;
      if (depth > 0) g.push_back(outer.patterns);
      return g;
    };
    if (keyword == "host") {
      blocks.push_back({split_words(value), guards_here(), {}});
    } else if (keyword == "match") {
      blocks.push_back({{}, {}, {}});
    } else if (keyword == "include" && include && depth < kMaxConfigIncludeDepth) {
      const SshConfigBlock here{blocks.back().patterns, blocks.back().guards, {}};
      for (const auto& pattern : split_words(value))
        for (const auto& included : include(pattern)) {
          blocks.push_back({here.patterns, here.guards, {}});
          parse_into(included, blocks, include, depth + 1);
        }
      blocks.push_back({here.patterns, here.guards, {}});
    } else {
      blocks.back().entries.emplace_back(std::move(keyword), std::move(value));
    }
  }
}

}  // namespace

bool ssh_pattern_match(std::string_view pattern, std::string_view text) { return wildcard_match(pattern, text); }

std::vector<SshConfigBlock> parse_ssh_config(std::string_view text, const SshConfigIncluder& include) {
  std::vector<SshConfigBlock> blocks{SshConfigBlock{{"*"}, {}, {}}};
  parse_into(text, blocks, include, 0);
  return blocks;
}

std::optional<std::string> ssh_config_value(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                            std::string_view keyword) {
  for (const auto& block : blocks) {
    if (!block_applies(block, alias)) continue;
    for (const auto& [k, v] : block.entries)
      if (k == keyword) return v;
  }
  return std::nullopt;
}

std::vector<std::string> ssh_config_values(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                           std::string_view keyword) {
  std::vector<std::string> out;
  for (const auto& block : blocks) {
    if (!block_applies(block, alias)) continue;
    for (const auto& [k, v] : block.entries)
      if (k == keyword && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

namespace {

constexpr uint64_t kMaxIncludedFileBytes = 16u << 20;
// The keys OpenSSH tries when no IdentityFile is configured, in its order.
constexpr const char* kDefaultIdentities[] = {"~/.ssh/id_rsa",     "~/.ssh/id_ecdsa", "~/.ssh/id_ecdsa_sk",
                                              "~/.ssh/id_ed25519", "~/.ssh/id_ed25519_sk", "~/.ssh/id_xmss",
                                              "~/.ssh/id_dsa"};

std::string with_home(const std::string& path, const std::filesystem::path& home) {
  if (path == "~") return home.string();
  if (path.starts_with("~/")) return (home / path.substr(2)).string();
  if (path.starts_with("%d/")) return (home / path.substr(3)).string();
  return path;
}

// An Include argument as OpenSSH reads it for the user's file: "~" expanded, a relative path
// taken under ~/.ssh, globbed, the matches in sorted order; a file that cannot be read is left out.
SshConfigIncluder file_includer(const std::filesystem::path& home) {
  return [home](std::string_view pattern) {
    std::string path = with_home(std::string(pattern), home);
    if (!path.starts_with('/')) path = (home / ".ssh" / path).string();
    std::vector<std::string> texts;
    glob_t found{};
    if (::glob(path.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        auto text = read_regular_file(found.gl_pathv[i], kMaxIncludedFileBytes);
        if (text && is_valid_utf8(*text)) texts.push_back(std::move(*text));
      }
    }
    ::globfree(&found);
    return texts;
  };
}

}  // namespace

std::vector<OpenSshHost> openssh_hosts(std::string_view text, const std::optional<std::filesystem::path>& home) {
  auto blocks = parse_ssh_config(text, home ? file_includer(*home) : SshConfigIncluder{});
  std::vector<std::string> names;
  for (size_t b = 1; b < blocks.size(); ++b)
    for (const auto& pattern : blocks[b].patterns) {
      if (pattern.empty() || pattern.find_first_of("*?!") != std::string::npos) continue;
      if (std::find(names.begin(), names.end(), pattern) != names.end()) continue;
      names.push_back(pattern);
    }
  std::vector<OpenSshHost> hosts;
  for (const auto& name : names) {
    OpenSshHost h;
    h.name = name;
    h.host = ssh_config_value(blocks, name, "hostname").value_or(name);
    auto port = ssh_config_value(blocks, name, "port");
    h.port = port ? port_value(*port).value_or(22) : 22;
    h.user = ssh_config_value(blocks, name, "user").value_or("");
    auto identities = ssh_config_values(blocks, name, "identityfile");
    if (!home) {
      if (!identities.empty()) h.identity_file = identities.front();
    } else {
      // OpenSSH skips a configured key that is not there, and tries its default names when
      // none is configured.
      if (identities.empty()) identities.assign(std::begin(kDefaultIdentities), std::end(kDefaultIdentities));
      for (const auto& identity : identities) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(with_home(identity, *home), ec)) {
          h.identity_file = identity;
          break;
        }
      }
    }
    h.jump = ssh_config_value(blocks, name, "proxyjump");
    if (h.jump && lower_ascii(*h.jump) == "none") h.jump.reset();
    hosts.push_back(std::move(h));
  }
  return hosts;
}

}  // namespace uvo
