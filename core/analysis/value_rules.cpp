// Value rules and ".env" files.

#include "core/analysis/engine.hpp"
#include "core/json/dump.hpp"

namespace uvo {

using nlohmann::json;
using Json = nlohmann::ordered_json;

// Entries keep file order and repeated keys, and a value ends with its line. The line export A="x
// y" # z gives the key A and the value x y.
std::vector<EnvEntry> parse_env_file(std::string_view text) {
  std::vector<EnvEntry> entries;
  uint64_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw = text.substr(start, end - start);
    if (nl != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before any line is skipped, so blank and comment lines are included and the number
    // matches the file.
    ++number;
    std::string line = trim_white(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string_view rest = line;
    if (rest.size() >= 7 && rest.starts_with("export ")) rest.remove_prefix(7);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = trim_white(rest.substr(0, eq));
    // A key may hold ASCII letters, digits, "." and "_"; a line with any other key is ignored.
    if (key.empty() || key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789._") != std::string::npos)
      continue;
    std::string value = trim_white(rest.substr(eq + 1));
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      size_t close = value.find(value[0], 1);
      // A quoted value runs to the next quote of the same kind, and what follows is dropped. A "
      // #" inside the quotes is therefore kept. Without a closing quote the rest of the line is
      // the value.
      value = close == std::string::npos ? value.substr(1) : value.substr(1, close - 1);
    } else if (size_t note = value.find(" #"); note != std::string::npos) {
      // In an unquoted value a "#" starts a note just after a blank: "a #b" gives "a", while "a#b"
      // stays whole.
      value = trim_white(std::string_view(value).substr(0, note));
    }
    entries.push_back({std::move(key), std::move(value), number});
  }
  return entries;
}

// The file is parsed on the first call and the list kept in env_. An absent file is stored as an
// empty list, so it is not looked up again.
const std::vector<EnvEntry>& RunContext::env_entries() {
  if (!env_) {
    auto it = files_->find(".env");
    env_ = it != files_->end() && it->second ? parse_env_file(*it->second)
                                             : std::vector<EnvEntry>{};
  }
  return *env_;
}

// The first file that parses and has a match supplies the whole result; values from several files
// are not merged.
std::vector<json> json_values_at(const ProjectFiles& files, const JsonAt& at) {
  for (const std::string& path : matching_files(files, at.file)) {
    const auto& content = files.at(path);
    if (!content) continue;
    auto document = read_project_json(*content);
    if (!document) continue;
    auto matches = pointer_matches(*document, at.pointer, std::nullopt);
    if (matches.empty()) continue;
    std::vector<json> values;
    values.reserve(matches.size());
    // The matches point into document, which is destroyed at the end of this round, so the values
    // are copied out.
    for (const PointerMatch& m : matches) values.push_back(*m.value);
    return values;
  }
  return {};
}

namespace {

// The order of names decides, not the order in the file. With names A and B, an empty A falls
// through to B.
const EnvEntry* find_env(RunContext& run, const std::vector<std::string>& names) {
  const auto& entries = run.env_entries();
  for (const std::string& name : names) {
    for (const EnvEntry& e : entries) {
      if (e.key != name) continue;
      if (!e.value.empty()) return &e;
      break;  // a later entry of the same key is never consulted
    }
  }
  return nullptr;
}

// Without a join text the first value that has a text wins. With one, the texts are strung
// together and arrays add their items: "a" and ["b", 3] joined by "," give "a,b,3".
std::optional<std::string> find_json(const ProjectFiles& files, const JsonAt& at) {
  auto values = json_values_at(files, at);
  if (!at.join) {
    for (const json& v : values)
      if (auto text = value_text(v)) return text;
    return std::nullopt;
  }
  std::vector<std::string> texts;
  for (const json& v : values) {
    if (auto text = value_text(v)) texts.push_back(std::move(*text));
    else if (v.is_array())
      for (auto& t : value_texts(v)) texts.push_back(std::move(t));
  }
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k) out += *at.join;
    out += texts[k];
  }
  return out;
}

std::optional<std::string> find_regex(RunContext& run, const ValueRule& rule) {
  auto regex = run.compile(rule.regex->regex, "");
  if (!regex) return std::nullopt;
  RegexScratch scratch(*regex);
  const std::string tmpl = rule.template_text.value_or("$1");
  for (const std::string& path : matching_files(run.files(), rule.regex->file)) {
    const auto& content = run.files().at(path);
    // A successful find leaves its groups in scratch, where expand_template reads them below.
    if (!content || !regex->find(*content, 0, scratch)) continue;
    // The rule supplies its own value, so the match is just a condition. The empty string tells
    // eval_value_rule that it was met.
    if (rule.value) return std::string();
    std::string found = trim_white(expand_template(*regex, scratch, *content, tmpl));
    // An empty result does not count as found, and the next file is tried.
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

}  // namespace

// Sources are tried in a fixed order: env, json, lock, regex, exists. The first hit ends the
// search, and no hit means no value. If the rule also has a value of its own, the hit serves as a
// condition and that value is returned instead.
std::optional<FoundValue> eval_value_rule(RunContext& run, const ValueRule& rule,
                                          const RuleContext& context) {
  if (!conditions_hold(context, rule.when)) return std::nullopt;
  bool has_source = !rule.env.empty() || rule.json || rule.lock || rule.regex || rule.exists;
  if (has_source) {
    std::optional<std::string> found;
    bool secret = false;
    if (!rule.env.empty())
      if (const EnvEntry* entry = find_env(run, rule.env)) {
        found = entry->value;
        // The flag comes from the name of the key that matched, so the other sources leave it
        // false.
        secret = name_says_secret(run, entry->key);
      }
    if (!found && rule.json) found = find_json(run.files(), *rule.json);
    if (!found && rule.lock) {
      auto table = lock_versions(run.files(), *rule.lock);
      if (auto it = table.find(rule.lock->name); it != table.end()) found = it->second;
    }
    if (!found && rule.regex) found = find_regex(run, rule);
    if (!found && rule.exists) {
      auto paths = matching_files(run.files(), *rule.exists);
      if (!paths.empty()) found = paths.front();
    }
    if (!found) return std::nullopt;
    if (!rule.value) return FoundValue{std::move(*found), std::nullopt, true, secret};
  }
  if (!rule.value) return std::nullopt;
  const Json& v = *rule.value;
  if (v.is_string()) return FoundValue{v.get<std::string>(), std::nullopt};
  if (v.is_object()) {
    std::string plain;
    auto en = v.find("en");
    // An object holds one text per key. "en" gives the plain text; without it the first member
    // does, in written order because Json is ordered_json. The whole object is returned beside it.
    if (en != v.end()) {
      if (en->is_string()) plain = en->get<std::string>();
    } else if (!v.empty() && v.begin()->is_string()) {
      plain = v.begin()->get<std::string>();
    }
    return FoundValue{std::move(plain), v};
  }
  // Numbers, booleans and arrays are returned as their JSON text.
  return FoundValue{dump_json(v), std::nullopt};
}

std::optional<std::string> mask_url_passwords(std::string_view value) {
  // scheme "://" user ":" password "@": the password runs to the last "@" before the next blank.
  // Passwords in .env files are often not percent-encoded, so a "/", "?" or "#" in one must not end
  // it early; masking a little more than the password is the safe side.
  std::string out;
  bool masked = false;
  size_t copied = 0;
  size_t from = 0;
  while ((from = value.find("://", from)) != std::string_view::npos) {
    size_t authority = from + 3;
    size_t authority_end = value.find_first_of(" \t", authority);
    if (authority_end == std::string_view::npos) authority_end = value.size();
    std::string_view auth = value.substr(authority, authority_end - authority);
    size_t at = auth.rfind('@');
    size_t colon = at == std::string_view::npos ? std::string_view::npos : auth.find(':');
    // The colon must come before the "@" with at least one character between them, so an empty
    // password is left as it is.
    if (colon != std::string_view::npos && colon < at && at > colon + 1) {
      out.append(value.substr(copied, authority + colon + 1 - copied));
      out += kSecretMask;
      // Copying resumes at the "@", so the host is taken over unchanged.
      copied = authority + at;
      masked = true;
    }
    // The search goes on from the blank, so a second URL in the same value is masked too.
    from = authority_end;
  }
  if (!masked) return std::nullopt;
  out.append(value.substr(copied));
  return out;
}

}  // namespace uvo
