#include "core/sshkeys/openssh_config.hpp"

#include <algorithm>
#include <charconv>

#include "core/analysis/engine.hpp"

namespace uvo {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// "*" runs and "?" bytes, ASCII case ignored. Matching resumes after the last "*" on a
// mismatch, which finds a match exactly when trying every suffix would, in |pattern| x |text|.
bool wildcard_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, resume = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = ti;
    } else if (pi < p.size() && (p[pi] == '?' || lower(p[pi]) == lower(t[ti]))) {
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

}  // namespace

bool ssh_pattern_match(std::string_view pattern, std::string_view text) { return wildcard_match(pattern, text); }

std::vector<SshConfigBlock> parse_ssh_config(std::string_view text) {
  std::vector<SshConfigBlock> blocks{SshConfigBlock{{"*"}, {}}};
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
    if (keyword == "host")
      blocks.push_back({split_words(value), {}});
    else if (keyword == "match")
      blocks.push_back({{}, {}});
    else
      blocks.back().entries.emplace_back(std::move(keyword), std::move(value));
  }
  return blocks;
}

std::optional<std::string> ssh_config_value(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                            std::string_view keyword) {
  for (const auto& block : blocks) {
    if (block.patterns.empty()) continue;
    bool applies = false, rejected = false;
    for (const auto& pattern : block.patterns) {
      if (pattern.empty()) {
        applies = applies || alias.empty();
      } else if (pattern[0] == '!') {
        if (ssh_pattern_match(std::string_view(pattern).substr(1), alias)) {
          rejected = true;
          break;
        }
      } else if (ssh_pattern_match(pattern, alias)) {
        applies = true;
      }
    }
    if (rejected || !applies) continue;
    for (const auto& [k, v] : block.entries)
      if (k == keyword) return v;
  }
  return std::nullopt;
}

std::vector<OpenSshHost> openssh_hosts(std::string_view text) {
  auto blocks = parse_ssh_config(text);
  std::vector<std::string> names;
  for (size_t b = 1; b < blocks.size(); ++b)
    for (const auto& pattern : blocks[b].patterns) {
      if (pattern.find_first_of("*?!") != std::string::npos) continue;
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
    h.identity_file = ssh_config_value(blocks, name, "identityfile");
    h.jump = ssh_config_value(blocks, name, "proxyjump");
    if (h.jump && lower_ascii(*h.jump) == "none") h.jump.reset();
    hosts.push_back(std::move(h));
  }
  return hosts;
}

}  // namespace uvo
