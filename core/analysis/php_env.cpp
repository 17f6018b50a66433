/*
 * Works out which PHP interpreter suits a project, from version hints and a list of interpreters.
 * For a server, server_probe_script builds a shell script and read_server_probe parses what it
 * prints; composer_php_version takes further hints from the project's files. php_server_hints
 * weighs the hints in a fixed order and names the reason for its choice, and php_environment_json
 * puts everything into one JSON object. Versions are compared throughout as the three numbers that
 * parse_php_version gives.
 */
#include "core/analysis/php_env.hpp"

#include <algorithm>
#include <limits>

#include "core/analysis/engine.hpp"
#include "core/analysis/gather.hpp"
#include "core/json/parse.hpp"
#include "core/regex/regex.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace {

// Accepts nothing but decimal digits, after one optional plus sign where allowed. Empty text is no
// number.
std::optional<uint32_t> read_u32(std::string_view text, bool allow_plus = false) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
    // Checking after every digit keeps the 64-bit value from overflowing on long input: 4294967295
    // is accepted, 4294967296 is refused.
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return uint32_t(value);
}

// The pieces between the separators that `next` finds ({position, length}; npos when none).
template <class Next>
std::vector<std::string_view> split_with(std::string_view text, Next next) {
  // Empty pieces are kept and there is at least one piece, even for empty text; parse_php_version
  // relies on that when it reads pieces[0]. The pieces are views into `text`, which must outlive
  // them.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    auto [at, length] = next(text, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                       : at - start));
    if (at == std::string_view::npos) break;
    start = at + length;
  }
  return pieces;
}

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  return split_with(text, [&](std::string_view t, size_t from) {
    return std::pair{t.find_first_of(separators, from), size_t(1)};
  });
}

// The separator must not be empty: a match of length zero would leave the scan where it is.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  return split_with(text, [&](std::string_view t, size_t from) {
    return std::pair{t.find(separator, from), separator.size()};
  });
}

// The first match of a pattern compiled for this call, its groups 1 and 2.
std::optional<std::pair<std::string, std::string>> two_groups(std::string_view pattern,
                                                              std::string_view text) {
  auto regex = Regex::compile(pattern);
  if (!regex) return std::nullopt;
  RegexScratch scratch(*regex);
  // Group positions refer to this converted copy, so the groups must be cut from it and not from
  // `text`.
  std::string subject = utf8_lossy(text);
  if (!regex->find(subject, 0, scratch)) return std::nullopt;
  auto a = regex->group(scratch, 1);
  auto b = regex->group(scratch, 2);
  if (!a) return std::nullopt;
  std::string first = subject.substr(a->start, a->end - a->start);
  std::string second = b ? subject.substr(b->start, b->end - b->start) : std::string();
  return std::pair{first, second};
}

// Tests one term of a constraint, such as "^8.1" or "8.2.*", against a version.
bool term_holds(const PhpVersion& v, std::string_view term) {
  // Cuts a stability suffix: ">=8.1@dev" is tested as ">=8.1".
  if (size_t at = term.find('@'); at != std::string_view::npos) term = term.substr(0, at);
  if (term == "*" || term == "-") return true;
  // `skip` is the length of the operator. A term whose version cannot be read counts as holding,
  // so unknown syntax does not rule out an interpreter.
  auto with = [&](size_t skip, auto test) {
    auto w = parse_php_version(term.substr(skip));
    return !w || test(*w);
  };
  if (term.starts_with('~')) {
    // The number of dots decides how far the version may rise: "~8.1" accepts 8.3.0 but not 9.0.0,
    // while "~8.1.3" accepts 8.1.9 but not 8.2.0.
    size_t dots = std::count(term.begin(), term.end(), '.');
    return with(1, [&](const PhpVersion& w) {
      return v.major == w.major && v >= w && (dots < 2 || v.minor == w.minor);
    });
  }
  if (term.starts_with('^'))
    return with(1, [&](const PhpVersion& w) { return v.major == w.major && v >= w; });
  // The two-character operators must come before "<", ">" and "=". Were ">=8.1" taken as ">", the
  // leftover "=8.1" would still parse, and 8.1.0 would be refused.
  if (term.starts_with(">=")) return with(2, [&](const PhpVersion& w) { return v >= w; });
  if (term.starts_with("<=")) return with(2, [&](const PhpVersion& w) { return v <= w; });
  if (term.starts_with("!=")) return with(2, [&](const PhpVersion& w) { return v != w; });
  if (term.starts_with('<')) return with(1, [&](const PhpVersion& w) { return v < w; });
  if (term.starts_with('>')) return with(1, [&](const PhpVersion& w) { return v > w; });
  if (term.starts_with("==")) return with(2, [&](const PhpVersion& w) { return v == w; });
  if (term.starts_with('=')) return with(1, [&](const PhpVersion& w) { return v == w; });
  // A bare version, wildcards allowed at its end.
  std::string_view rest = term;
  while (rest.ends_with(".*")) rest.remove_suffix(2);
  while (rest.ends_with('*')) rest.remove_suffix(1);
  const uint32_t parts[] = {v.major, v.minor, v.patch};
  auto pieces = split_any(rest, ".");
  // Only the parts that are written get compared: "8.1.*" has become "8.1", so 8.1.7 holds and
  // 8.2.0 does not. A piece that is no number is skipped, and a fourth number fails the term.
  for (size_t k = 0; k < pieces.size(); ++k) {
    auto number = read_u32(pieces[k], true);
    if (!number) continue;
    if (k >= 3 || *number != parts[k]) return false;
  }
  return true;
}

}  // namespace

// Reads up to three numbers and fails only when the first is unreadable. "v8.2.10-dev" gives
// 8.2.10, and "8.2" gives 8.2.0, as missing or unreadable later parts become zero.
std::optional<PhpVersion> parse_php_version(std::string_view text) {
  std::string trimmed = trim_white(text);
  std::string_view rest = trimmed;
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V' || rest.front() == '='))
    rest.remove_prefix(1);
  auto pieces = split_any(rest, " +-.");
  auto major = read_u32(pieces[0]);
  if (!major) return std::nullopt;
  PhpVersion version{*major, 0, 0};
  if (pieces.size() > 1) version.minor = read_u32(pieces[1]).value_or(0);
  if (pieces.size() > 2) version.patch = read_u32(pieces[2]).value_or(0);
  return version;
}

// Alternatives are joined by "||" or "|"; within one, every term separated by spaces or commas
// must hold. For "^7.4 || ^8.1" and version 8.2.5 the first alternative fails on the major number
// and the second holds.
bool php_constraint_matches(const PhpVersion& version, std::string_view constraint) {
  // The double bar is split first. Splitting on single bars alone would leave an empty alternative
  // between the two, which would match every version.
  for (std::string_view wide : split_on(constraint, "||"))
    for (std::string_view alternative : split_any(wide, "|")) {
      // An alternative without terms stays true, so an empty constraint accepts any version.
      bool holds = true;
      for (std::string_view term : split_any(alternative, " ,")) {
        if (term.empty()) continue;
        if (!term_holds(version, term)) {
          holds = false;
          break;
        }
      }
      if (holds) return true;
    }
  return false;
}

// The check file compares PHP_VERSION_ID, which packs the version as major * 10000 + minor * 100 +
// patch. From ">= 80100" come 80100 / 10000 = 8, 801 % 100 = 1 and 80100 % 100 = 0, hence "8.1.0".
std::optional<std::string> platform_check_minimum(std::string_view text) {
  auto regex = Regex::compile(R"(PHP_VERSION_ID\s*>=\s*(\d{5,6}))");
  if (!regex) return std::nullopt;
  RegexScratch scratch(*regex);
  std::string subject = utf8_lossy(text);
  if (!regex->find(subject, 0, scratch)) return std::nullopt;
  auto digits = regex->group(scratch, 1);
  auto n = read_u32(std::string_view(subject).substr(digits->start, digits->end - digits->start));
  if (!n) return std::nullopt;
  return std::to_string(*n / 10000) + "." + std::to_string(*n / 100 % 100) + "." +
         std::to_string(*n % 100);
}

// The patterns are tried from the clearest form to the loosest: "/etc/php/8.2/fpm" matches the
// first, a bare "/8.2/" folder the second, and "x-httpd-ea-php82" the third, which takes one digit
// as major and the rest as minor. "php8" alone gives nothing, because a minor number is required.
std::optional<std::string> php_version_from_path(std::string_view text) {
  for (const char* pattern : {R"((?i)php[/-]?(\d)\.(\d{1,2}))", R"(/(\d)\.(\d{1,2})/)",
                              R"((?i)php(\d)(\d{1,2})(?:\D|$))"})
    if (auto groups = two_groups(pattern, text)) return groups->first + "." + groups->second;
  return std::nullopt;
}

// The map is keyed by path relative to the project. Each file is read independently, so a
// composer.json that does not parse leaves only the constraint unset.
PhpHints composer_php_version(const std::map<std::string, std::string>& files) {
  PhpHints hints;
  if (auto it = files.find("composer.json"); it != files.end()) {
    if (auto doc = parse_json(it->second)) {
      const nlohmann::ordered_json* found = nullptr;
      auto platform = nlohmann::ordered_json::json_pointer("/config/platform/php");
      auto require = nlohmann::ordered_json::json_pointer("/require/php");
      try {
        // The platform setting wins over the requirement, even if its value turns out not to be a
        // string; then there is no constraint.
        if (doc->contains(platform))
          found = &doc->at(platform);
        else if (doc->contains(require))
          found = &doc->at(require);
      } catch (const nlohmann::json::exception&) {
        found = nullptr;
      }
      if (found && found->is_string()) hints.constraint = found->get<std::string>();
    }
  }
  if (auto it = files.find("vendor/composer/platform_check.php"); it != files.end())
    hints.minimum = platform_check_minimum(it->second);
  if (auto it = files.find(".php-version"); it != files.end()) {
    std::string trimmed = trim_white(it->second);
    if (!trimmed.empty()) hints.php_version_file = std::move(trimmed);
  }
  return hints;
}

// Several pools or scripts count as a hint only when they agree: "8.1" twice gives "8.1", but
// "8.1" and "8.2" give nothing.
std::optional<std::string> single_distinct_value(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  for (const auto& v : values)
    if (v != values.front()) return std::nullopt;
  return values.front();
}

// Tries the explicit hints, then the constraint, then the default interpreter, then the greatest
// version. A hint that no interpreter satisfies is passed over, so the search goes on with the
// next one.
PhpChoice php_server_hints(const std::vector<PhpBinary>& binaries, const PhpHints& hints) {
  std::optional<PhpVersion> minimum = hints.minimum ? parse_php_version(*hints.minimum) : std::nullopt;
  auto meets = [&](const PhpBinary& b) {
    if (!minimum) return true;
    auto v = parse_php_version(b.version);
    // An interpreter with an unreadable version is not ruled out here. `best` skips it, so it can
    // be chosen only by the default and fallback steps.
    return !v || *v >= *minimum;
  };
  auto has_digit = [](const std::string& path) {
    return std::any_of(path.begin(), path.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The greatest qualifying version; `rank` breaks ties, and the later one wins among equals.
  auto best = [&](auto qualifies, auto rank) -> const PhpBinary* {
    const PhpBinary* chosen = nullptr;
    std::pair<PhpVersion, bool> chosen_key{};
    for (const PhpBinary& b : binaries) {
      if (!meets(b)) continue;
      auto v = parse_php_version(b.version);
      if (!v || !qualifies(*v)) continue;
      // Pairs compare the version first, so the rank matters only between equal versions.
      std::pair<PhpVersion, bool> key{*v, rank(b)};
      if (!chosen || key >= chosen_key) {
        chosen = &b;
        chosen_key = key;
      }
    }
    return chosen;
  };

  struct Candidate {
    std::optional<std::string> text;
    const char* reason;
  };
  // The order is the precedence: the project's own version file comes before anything derived from
  // the server's configuration.
  const Candidate candidates[] = {
      {hints.php_version_file, "phpVersionFile"},
      {single_distinct_value(hints.pools), "pool"},
      {single_distinct_value(hints.fcgid), "fcgid"},
      {hints.handler ? php_version_from_path(*hints.handler) : std::nullopt, "handler"},
  };
  for (const Candidate& c : candidates) {
    if (!c.text) continue;
    auto w = parse_php_version(*c.text);
    if (!w) continue;
    // A hint of "8" accepts any 8.x, while "8.1" accepts only 8.1.x; the patch number is not
    // compared. Between equal versions, a path containing a digit is preferred to one without.
    bool minor_too = c.text->find('.') != std::string::npos;
    const PhpBinary* chosen = best(
        [&](const PhpVersion& v) { return v.major == w->major && (!minor_too || v.minor == w->minor); },
        [&](const PhpBinary& b) { return has_digit(b.path); });
    if (chosen) return {chosen->path, c.reason};
  }
  // Here the default interpreter wins a tie between equal versions.
  if (hints.constraint) {
    const PhpBinary* chosen =
        best([&](const PhpVersion& v) { return php_constraint_matches(v, *hints.constraint); },
             [](const PhpBinary& b) { return b.is_default; });
    if (chosen) return {chosen->path, "constraint"};
  }
  for (const PhpBinary& b : binaries)
    if (b.is_default && meets(b)) return {b.path, "default"};
  {
    // Reached when no default interpreter meets the minimum. The greatest version that does is
    // taken, also under the reason "default".
    const PhpBinary* chosen = nullptr;
    std::optional<PhpVersion> chosen_version;
    for (const PhpBinary& b : binaries) {
      if (!meets(b)) continue;
      auto v = parse_php_version(b.version);
      // A version ranks above none; among equals the later wins.
      if (!chosen || (v && (!chosen_version || *v >= *chosen_version)) || (!v && !chosen_version)) {
        chosen = &b;
        chosen_version = v;
      }
    }
    if (chosen) return {chosen->path, "default"};
  }
  if (binaries.empty()) return {std::nullopt, "none"};
  // Every interpreter is below the minimum. The first is still returned, but with "none" as the
  // reason: a minimum of 8.1 and a lone 7.4 give the path of that 7.4.
  return {binaries.front().path, "none"};
}

// The output is a contract with read_server_probe: lines of "key:value", then the marker
// "@@FILES@@", then the dumped project files. A "php" line holds path, version and resolved path,
// separated by tabs. The script ends with status 3 if it cannot enter `root`.
std::string server_probe_script(std::string_view root, unsigned probe_secs) {
  // The root is quoted for the shell, since it becomes part of the command text.
  std::string script = "cd " + shell_quote(root) + R"SCRIPT( 2>/dev/null || exit 3
printf 'user:%s\n' "$(id -un 2>/dev/null)"
o=$(stat -c %U . 2>/dev/null || ls -ld . | awk '{print $3}')
printf 'owner:%s\n' "$o"
d=$(command -v php 2>/dev/null)
t=$(command -v timeout 2>/dev/null)
for p in $d /usr/bin/php /usr/bin/php[0-9]* /usr/local/bin/php /usr/local/bin/php[0-9]* /opt/remi/php*/root/usr/bin/php /opt/cpanel/ea-php*/root/usr/bin/php /opt/plesk/php/*/bin/php /opt/alt/php*/usr/bin/php /usr/local/lsws/lsphp*/bin/php /usr/local/php*/bin/php /opt/php*/bin/php /opt/homebrew/opt/php*/bin/php /usr/local/opt/php*/bin/php; do
  [ -f "$p" ] && [ -x "$p" ] || continue
  case "${p##*/}" in php|php[0-9]|php[0-9][0-9]|php[0-9].[0-9]|php[0-9].[0-9][0-9]|php[0-9][0-9][0-9]) ;; *) continue ;; esac
  if [ -n "$t" ]; then v=$(timeout @@SECS@@ "$p" -r 'echo PHP_VERSION;' 2>/dev/null < /dev/null) || continue
  else v=$("$p" -r 'echo PHP_VERSION;' 2>/dev/null < /dev/null & k=$!; (trap 'exit 0' TERM; sleep @@SECS@@ & wait $!; kill -9 $k) > /dev/null 2>&1 & w=$!; wait $k; s=$?; kill $w 2>/dev/null; exit $s) || continue; fi
  r=$(readlink -f -- "$p" 2>/dev/null || printf '%s' "$p")
  printf 'php:%s\t%s\t%s\n' "$p" "$v" "$r"
done
printf 'default:%s\n' "$d"
if [ -n "$o" ]; then
  e=$(printf '%s\n' "$o" | sed 's/[][\\.^$*+?(){}|]/\\&/g')
  for f in /etc/php/*/fpm/pool.d/*.conf /etc/opt/remi/php*/php-fpm.d/*.conf /opt/remi/php*/root/etc/php-fpm.d/*.conf /opt/cpanel/ea-php*/root/etc/php-fpm.d/*.conf /opt/plesk/php/*/etc/php-fpm.d/*.conf /etc/php-fpm.d/*.conf; do
    [ -f "$f" ] && grep -qE -- "^[[:space:]]*user[[:space:]]*=[[:space:]]*$e[[:space:]]*$" "$f" 2>/dev/null && printf 'pool:%s\n' "$f"
  done
  h=$(getent passwd "$o" 2>/dev/null | cut -d: -f6)
  if [ -n "$h" ]; then for f in "$h"/fcgi-bin/php*.fcgi; do [ -f "$f" ] && printf 'fcgid:%s\n' "$f"; done; fi
fi
for f in .htaccess public/.htaccess; do [ -f "$f" ] && grep -hoiE 'x-httpd-(ea-|alt-)?php[0-9]+|php[0-9]+\.[0-9]+-fpm' < "$f" 2>/dev/null | head -n 1 | sed 's/^/handler:/'; done
printf '@@FILES@@\n'
for f in composer.json vendor/composer/platform_check.php .php-version; do [ -f "$f" ] || continue; )SCRIPT" +
         scan::dump_record_command("f", scan::kReadLimit) + "; done\n";
  // Without timeout(1) a sleeper kills the interpreter that does not answer in time; told to go
  // first, it leaves without killing (the pid may be reused by then).
  for (size_t at; (at = script.find("@@SECS@@")) != std::string::npos;)
    script.replace(at, 8, std::to_string(probe_secs));
  return script;
}

// Reads the probe's lines into a report. Lines without a colon or with an unknown key are ignored,
// so stray output does not fail the parse.
ServerPhpReport read_server_probe(std::string_view output) {
  ServerPhpReport report;
  std::string_view head = output;
  constexpr std::string_view kMarker = "@@FILES@@\n";
  // Without the marker, as when the output was cut short, everything is read as lines and the
  // report has no files.
  if (size_t at = output.find(kMarker); at != std::string_view::npos) {
    head = output.substr(0, at);
    ProjectFiles files;
    parse_file_dump(output.substr(at + kMarker.size()), files);
    for (auto& [path, text] : files)
      if (text) report.files.emplace(path, std::move(*text));
  }
  // This string must live to the end of the function's loop, because the lines and their fields
  // are views into it.
  std::string text = utf8_lossy(head);
  struct Interpreter {
    std::string path, version, real;
    std::vector<std::string> aliases;
  };
  std::vector<Interpreter> found;
  std::string default_path, user, owner;
  auto last_segment_has_digit = [](const std::string& path) {
    size_t slash = path.rfind('/');
    std::string_view seg = slash == std::string::npos ? std::string_view(path)
                                                      : std::string_view(path).substr(slash + 1);
    return std::any_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::string_view line : split_any(text, "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key == "user") {
      user = trim_white(value);
    } else if (key == "owner") {
      owner = trim_white(value);
    } else if (key == "default") {
      default_path = trim_white(value);
    } else if (key == "pool" || key == "fcgid") {
      // The value is the path of a configuration file or script, and only its version is kept:
      // "/etc/php/8.2/fpm/pool.d/a.conf" adds "8.2", while "/etc/php-fpm.d/a.conf" adds nothing.
      if (auto v = php_version_from_path(value)) (key == "pool" ? report.pools : report.fcgid).push_back(*v);
    } else if (key == "handler") {
      // The first handler wins; the script looks at .htaccess before public/.htaccess.
      if (!report.handler) report.handler = trim_white(value);
    } else if (key == "php") {
      auto fields = split_any(value, "\t");
      if (fields.size() < 2) continue;
      std::string path(fields[0]);
      std::string version = trim_white(fields[1]);
      // The resolved path identifies the interpreter; if that field is absent, the path itself
      // serves.
      std::string real = fields.size() > 2 ? trim_white(fields[2]) : trim_white(fields[0]);
      auto entry = std::find_if(found.begin(), found.end(),
                                [&](const Interpreter& i) { return i.real == real; });
      if (entry == found.end()) {
        found.push_back({path, version, real, {path}});
      } else {
        // Another name for a known file. A name with a digit replaces one without, so after
        // "/usr/bin/php" the alias "/usr/bin/php8.2" becomes the reported path, which also keeps
        // naming that version if the plain link is later moved.
        entry->aliases.push_back(path);
        if (last_segment_has_digit(path) && !last_segment_has_digit(entry->path)) {
          entry->path = path;
          entry->version = version;
        }
      }
    }
  }
  for (const Interpreter& i : found) {
    // Compared with all aliases, because the reported path may have been replaced by a versioned
    // name while the default is still "/usr/bin/php".
    bool is_default = !default_path.empty() &&
                      std::find(i.aliases.begin(), i.aliases.end(), default_path) != i.aliases.end();
    report.interpreters.push_back({i.path, i.version, is_default});
  }
  // An empty answer leaves the field unset, which php_environment_json writes as null.
  if (!user.empty()) report.user = user;
  if (!owner.empty()) report.owner = owner;
  return report;
}

// Every key is present in every result: an unset value becomes null and an empty list an empty
// array, so a reader need not test for missing keys. The ordered JSON type keeps the keys in the
// order they are added here.
nlohmann::ordered_json php_environment_json(const std::vector<PhpBinary>& binaries,
                                            const PhpHints& hints, const PhpChoice& choice,
                                            const std::optional<std::string>& user,
                                            const std::optional<std::string>& owner) {
  using Json = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json list = Json::array();
  for (const PhpBinary& b : binaries)
    list.push_back(Json{{"path", b.path}, {"version", b.version}, {"default", b.is_default}});
  Json h = Json::object();
  h["phpVersionFile"] = opt(hints.php_version_file);
  h["pools"] = hints.pools;
  h["fcgid"] = hints.fcgid;
  h["handler"] = opt(hints.handler);
  h["constraint"] = opt(hints.constraint);
  h["minimum"] = opt(hints.minimum);
  Json out = Json::object();
  out["binaries"] = std::move(list);
  out["hints"] = std::move(h);
  out["choice"] = Json{{"path", opt(choice.path)}, {"reason", choice.reason}};
  out["user"] = opt(user);
  out["owner"] = opt(owner);
  return out;
}

}  // namespace uvo
