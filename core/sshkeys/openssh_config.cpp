#include "core/sshkeys/openssh_config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <glob.h>
#include <pwd.h>
#include <unistd.h>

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

// A Match line's words as ssh splits them: at white space, a double-quoted part kept as one
// word without its quotes.
std::vector<std::string> criteria_words(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) return words;
    if (text[i] == '"') {
      const size_t close = std::min(text.find('"', i + 1), text.size());
      words.emplace_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const size_t start = i;
      while (i < text.size() && !blank(text[i])) ++i;
      words.emplace_back(text.substr(start, i - start));
    }
  }
}

// One file's lines into `blocks`. Lines before the file's first Host or Match line belong to the
// block the Include stood in; the file's own blocks apply only where that block does; after the
// Include, the block it stood in goes on.
void parse_into(std::string_view text, std::vector<SshConfigBlock>& blocks, const SshConfigIncluder& include,
                int depth) {
  // The condition that lines here are under, and the blocks of the Includes around this file.
  const size_t outer = blocks.back().continues.value_or(blocks.size() - 1);
  std::vector<size_t> inside = blocks[outer].inside;
  if (depth > 0) inside.push_back(outer);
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
    if (keyword == "host") {
      blocks.push_back({split_words(value), std::nullopt, inside, std::nullopt, {}});
    } else if (keyword == "match") {
      // The criteria as written: their quotes group words, and a note quotes the line whole.
      blocks.push_back({{}, trim_white(line.substr(from)), inside, std::nullopt, {}});
    } else if (keyword == "include" && include && depth < kMaxConfigIncludeDepth) {
      const size_t here = blocks.back().continues.value_or(blocks.size() - 1);
      for (const auto& pattern : split_words(value))
        for (const auto& included : include(pattern)) {
          blocks.push_back({{}, std::nullopt, {}, here, {}});
          parse_into(included, blocks, include, depth + 1);
        }
      blocks.push_back({{}, std::nullopt, {}, here, {}});
    } else {
      blocks.back().entries.emplace_back(std::move(keyword), std::move(value));
    }
  }
}

// OpenSSH's pattern lists ("a*,!b"): no negated pattern matches and a plain one does.
bool pattern_list_match(std::string_view text, std::string_view list, bool fold) {
  const std::string subject = fold ? lower_ascii(text) : std::string(text);
  bool positive = false;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = std::min(list.find(',', at), list.size());
    std::string_view item = list.substr(at, comma - at);
    at = comma + 1;
    const bool negated = item.starts_with('!');
    if (negated) item.remove_prefix(1);
    const std::string pattern = fold ? lower_ascii(item) : std::string(item);
    if (wildcard_match(pattern, subject)) {
      if (negated) return false;
      positive = true;
    }
    if (comma == list.size()) break;
  }
  return positive;
}

// "%h" in a HostName value is the alias, "%%" a percent sign.
std::string expand_hostname(std::string_view value, std::string_view alias) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 1 < value.size() && (value[i + 1] == 'h' || value[i + 1] == '%')) {
      if (value[i + 1] == 'h') out += alias;
      else out += '%';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// What one resolution of an alias has obtained so far: the first value of each keyword, and the
// identity files in order.
struct Resolved {
  std::vector<std::pair<std::string, std::string>> first;
  std::vector<std::string> identities;
  bool want_final = false;
  const std::string* get(std::string_view keyword) const {
    for (const auto& [k, v] : first)
      if (k == keyword) return &v;
    return nullptr;
  }
};

struct Resolving {
  std::string_view alias;
  const std::string& local_user;
  bool final_pass = false;
  std::string host;  // what Host lines and Match host compare with in the final pass
  std::vector<OpenSshNote>* notes = nullptr;  // where a criterion left undecided is told
};

// Tells once that a Match line's block was read as not matching because `criterion` was not
// decided.
void note_undecided(const Resolving& how, std::string_view criterion, std::string_view criteria) {
  if (!how.notes) return;
  for (const auto& note : *how.notes)
    if (note.criterion == criterion && note.match == criteria) return;
  how.notes->push_back(OpenSshNote{std::string(criterion), std::string(criteria)});
}

// A Match line as ssh decides it: criteria one by one, each possibly negated; "all" alone (or
// after "canonical"/"final"). A criterion this reader cannot decide without running something
// (exec, localnetwork), an unknown one or a malformed line leaves the block out.
bool match_applies(std::string_view criteria, const Resolving& how, Resolved& got) {
  std::vector<std::string> words = criteria_words(criteria);
  bool result = true;
  int attributes = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string attribute = words[i];
    if (attribute.starts_with('#')) break;
    const bool negate = attribute.starts_with('!');
    if (negate) attribute.erase(0, 1);
    attribute = lower_ascii(attribute);
    if (attribute == "all") {
      if (attributes > 1 || (i + 1 < words.size() && !words[i + 1].starts_with('#'))) return false;
      return result && !negate;
    }
    ++attributes;
    if (attribute == "canonical" || attribute == "final") {
      if (attribute == "final" && !negate) got.want_final = true;
      if (how.final_pass == negate) result = false;
      continue;
    }
    if (i + 1 >= words.size() || words[i + 1].starts_with('#')) return false;
    const std::string& argument = words[++i];
    bool matched = false;
    if (attribute == "host") {
      std::string host;
      if (how.final_pass) host = how.host;
      else if (const std::string* name = got.get("hostname")) host = expand_hostname(*name, how.alias);
      else host = how.alias;
      matched = pattern_list_match(host, argument, true);
    } else if (attribute == "originalhost") {
      matched = pattern_list_match(how.alias, argument, true);
    } else if (attribute == "user") {
      const std::string* user = got.get("user");
      matched = pattern_list_match(user ? *user : how.local_user, argument, false);
    } else if (attribute == "localuser") {
      matched = pattern_list_match(how.local_user, argument, false);
    } else {
      // exec is never run, localnetwork not looked up; anything else ssh refuses. ssh itself
      // skips an exec once an earlier criterion failed, so only one that would have run is told.
      if (result && (attribute == "exec" || attribute == "localnetwork")) note_undecided(how, attribute, criteria);
      return false;
    }
    if (matched == negate) result = false;
  }
  return attributes > 0 && result;
}

// One pass through the blocks in file order, as ssh reads its files once (or twice).
void resolve_pass(const std::vector<SshConfigBlock>& blocks, const Resolving& how, Resolved& got) {
  std::vector<char> active(blocks.size(), 0);
  const std::string_view host_lines = how.final_pass ? std::string_view(how.host) : how.alias;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const SshConfigBlock& block = blocks[i];
    bool applies;
    if (block.continues) {
      applies = active[*block.continues];
    } else {
      // A Match line is decided even where an Include's block keeps it from applying: ssh reads
      // its "final" all the same.
      const bool own = block.match ? match_applies(*block.match, how, got) : patterns_apply(block.patterns, host_lines);
      applies = own && std::all_of(block.inside.begin(), block.inside.end(), [&](size_t j) { return active[j] != 0; });
    }
    active[i] = applies;
    if (!applies) continue;
    for (const auto& [k, v] : block.entries) {
      if (k == "identityfile" && std::find(got.identities.begin(), got.identities.end(), v) == got.identities.end())
        got.identities.push_back(v);
      if (!got.get(k)) got.first.emplace_back(k, v);
    }
  }
}

Resolved resolve_alias(const std::vector<SshConfigBlock>& blocks, std::string_view alias, const std::string& local_user,
                       std::vector<OpenSshNote>* notes = nullptr) {
  Resolved got;
  Resolving how{alias, local_user};
  how.notes = notes;
  resolve_pass(blocks, how, got);
  const std::string* canonicalize = got.get("canonicalizehostname");
  const bool canonical = canonicalize && (lower_ascii(*canonicalize) == "yes" || lower_ascii(*canonicalize) == "always");
  if (got.want_final || canonical) {
    // The second pass sees the host name as ssh has settled it: HostName expanded, in lower case.
    const std::string* name = got.get("hostname");
    how.host = lower_ascii(name ? expand_hostname(*name, alias) : std::string(alias));
    how.final_pass = true;
    resolve_pass(blocks, how, got);
  }
  return got;
}

}  // namespace

bool ssh_pattern_match(std::string_view pattern, std::string_view text) { return wildcard_match(pattern, text); }

std::string ssh_local_user() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return {};
}

std::vector<SshConfigBlock> parse_ssh_config(std::string_view text, const SshConfigIncluder& include) {
  std::vector<SshConfigBlock> blocks{SshConfigBlock{{"*"}, std::nullopt, {}, std::nullopt, {}}};
  parse_into(text, blocks, include, 0);
  return blocks;
}

std::optional<std::string> ssh_config_value(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                            std::string_view keyword, const std::string& local_user) {
  Resolved got = resolve_alias(blocks, alias, local_user);
  if (const std::string* value = got.get(keyword)) return *value;
  return std::nullopt;
}

std::vector<std::string> ssh_config_values(const std::vector<SshConfigBlock>& blocks, std::string_view alias,
                                           std::string_view keyword, const std::string& local_user) {
  Resolved got = resolve_alias(blocks, alias, local_user);
  if (keyword == "identityfile") return got.identities;
  std::vector<std::string> out;
  if (const std::string* value = got.get(keyword)) out.push_back(*value);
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
        // Bytes that are not UTF-8 stay as they are, as in the user's own file.
        if (text) texts.push_back(std::move(*text));
      }
    }
    ::globfree(&found);
    return texts;
  };
}

}  // namespace

std::vector<OpenSshHost> openssh_hosts(std::string_view text, const std::optional<std::filesystem::path>& home,
                                       const std::string& local_user, std::vector<OpenSshNote>* notes) {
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
    const Resolved got = resolve_alias(blocks, name, local_user, notes);
    auto value = [&](std::string_view keyword) -> std::optional<std::string> {
      if (const std::string* v = got.get(keyword)) return *v;
      return std::nullopt;
    };
    OpenSshHost h;
    h.name = name;
    // As ssh settles it: "%h" expanded, in lower case.
    h.host = lower_ascii(expand_hostname(value("hostname").value_or(name), name));
    auto port = value("port");
    h.port = port ? port_value(*port).value_or(22) : 22;
    h.user = value("user").value_or("");
    auto identities = got.identities;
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
    h.jump = value("proxyjump");
    if (h.jump && lower_ascii(*h.jump) == "none") h.jump.reset();
    hosts.push_back(std::move(h));
  }
  return hosts;
}

}  // namespace uvo
