// Section evaluation: the rows of the four source kinds.

#include <algorithm>
#include <set>

#include "core/analysis/engine.hpp"
#include "platform/utf8.hpp"

namespace uvo {

using nlohmann::json;
using Json = nlohmann::ordered_json;

namespace {

// Searched anywhere in a name and in any letter case, so app_key and AUTH_URL both count.
constexpr const char* kSecretPattern =
    "(?i)(PASS|SECRET|KEY|TOKEN|PRIVATE|CREDENTIAL|DSN|SALT|AUTH)";
constexpr size_t kSnippetBytes = 2000;

uint64_t line_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<uint64_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Line numbers of many offsets in one text: the line ends are found once, so thousands of rows
// of a large file do not each count from the start of the text.
class LineIndex {
 public:
  // Holds a view, so the text must outlive the index.
  explicit LineIndex(std::string_view text) : text_(text) {}
  uint64_t line_of(size_t offset) {
    if (!built_) {
      for (size_t at = text_.find('\n'); at != std::string_view::npos; at = text_.find('\n', at + 1))
        ends_.push_back(at);
      built_ = true;
    }
    offset = std::min(offset, text_.size());
    return 1 + static_cast<uint64_t>(std::lower_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
  }

 private:
  std::string_view text_;
  std::vector<size_t> ends_;
  bool built_ = false;
};

// Finds through a pattern on text that may not have been checked as UTF-8.
struct Finder {
  // A reference: the pattern must outlive the finder.
  const Regex& regex;
  RegexScratch scratch;
  explicit Finder(const Regex& r) : regex(r), scratch(r) {}
  std::optional<RegexSpan> find(std::string_view text) { return regex.find(text, 0, scratch); }
};

using Rows = std::expected<std::vector<SectionItem>, std::string>;

// An empty list gives an empty text, which a caller cannot tell from a found empty value.
std::string first_text(const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  const auto& list = std::get<std::vector<std::string>>(value);
  return list.empty() ? std::string() : list.front();
}

// Makes one row per selected file that passes both filters, sorted by name at the end. A pattern
// that does not compile or a rule that fails ends the whole section with its error, dropping the
// rows made so far.
Rows files_rows(RunContext& run, const FilesSource& source) {
  std::optional<Regex> match, skip, line;
  for (auto [text, out] : {std::pair{&source.match, &match}, std::pair{&source.skip, &skip},
                           std::pair{&source.line, &line}}) {
    if (!*text) continue;
    auto compiled = run.compile(**text, "");
    if (!compiled) return std::unexpected(compiled.error());
    *out = std::move(*compiled);
  }
  auto paths = select_files(run.files(), source.include, source.exclude);
  if (!paths) return std::unexpected(paths.error());
  std::vector<SectionItem> rows;
  for (const std::string& path : *paths) {
    // at() throws for an unknown path, so this relies on select_files returning paths taken from
    // the same map.
    const auto& content = run.files().at(path);
    // The filters treat a file without content differently: `match` needs text to find something
    // in and drops the file, while `skip` has nothing to object to and keeps it.
    if (match && (!content || !Finder(*match).find(*content))) continue;
    if (skip && content && Finder(*skip).find(*content)) continue;
    FieldRow row;
    row.path = path;
    if (content) {
      row.text = *content;
      row.whole_text = *content;
    }
    std::string name;
    if (source.name) {
      auto outcome = eval_field_rule(run, *source.name, row);
      if (!outcome) return std::unexpected(outcome.error());
      // A rule without a result falls back to the file's stem, but a rule that yields an empty
      // text leaves the name empty.
      name = *outcome ? first_text(**outcome) : path_stem(path);
    } else {
      name = path_stem(path);
    }
    // Set between the two evaluations: the field rules can use the finished name, the name rule
    // could not.
    row.name = name;
    auto fields = eval_row_fields(run, source.fields, row);
    if (!fields) return std::unexpected(fields.error());
    // Stays 1 when there is no line pattern, no content or no match.
    uint64_t line_number = 1;
    if (line && content)
      if (auto m = Finder(*line).find(*content)) line_number = line_of(*content, m->start);
    rows.push_back({std::move(name), path, line_number, std::move(*fields)});
  }
  sort_rows_by_name(rows);
  return rows;
}

// Makes one row per match, in the order of the paths and then of the matches; unlike files_rows it
// does not sort. Files without content are passed over.
Rows matches_rows(RunContext& run, const MatchesSource& source) {
  auto regex = run.compile(source.regex, source.flags);
  if (!regex) return std::unexpected(regex.error());
  auto paths = select_files(run.files(), source.include, source.exclude);
  if (!paths) return std::unexpected(paths.error());
  // Without a template the name is the pattern's first capture group.
  const std::string name_template = source.name.value_or("$1");
  std::vector<SectionItem> rows;
  // Holds the captures of the current match, which the name template and the field rules read, so
  // a row must be finished inside the callback, before the search moves on.
  RegexScratch scratch(*regex);
  std::optional<std::string> failure;
  for (const std::string& path : *paths) {
    const auto& content = run.files().at(path);
    if (!content) continue;
    std::string_view text = *content;
    bool stop = false;
    // The text is checked once per file and the result handed to the search, which then has it for
    // the whole run of matches.
    auto utf8 = is_valid_utf8(text) ? SubjectUtf8::Valid : SubjectUtf8::Check;
    LineIndex lines(text);
    for_each_match(*regex, text, scratch, [&](RegexSpan m) {
      std::string raw_name = expand_template(*regex, scratch, text, name_template);
      // The snippet runs from the match through the next semicolon, or to the end of the text. A
      // match at 10 with a semicolon at 40 gives bytes 10 to 40, 31 in all.
      size_t semicolon = text.find(';', m.start);
      size_t snippet_end = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
      if (snippet_end - m.start > kSnippetBytes) {
        // The cut lies before the old end, which is at most the text's size, so reading the byte
        // at the cut below stays within the text.
        snippet_end = m.start + kSnippetBytes;
        // Back to the start of a character the cut would split.
        while (snippet_end > m.start && (static_cast<unsigned char>(text[snippet_end]) & 0xC0) == 0x80)
          --snippet_end;
      }
      FieldRow row;
      row.path = path;
      row.name = raw_name;
      row.text = text.substr(m.start, snippet_end - m.start);
      row.whole_text = text;
      row.regex = &*regex;
      row.captures = &scratch;
      row.offset = m.start;
      auto fields = eval_row_fields(run, source.fields, row);
      if (!fields) {
        // The callback can return just whether to go on, so the error is carried out through this
        // variable.
        failure = fields.error();
        stop = true;
        return false;
      }
      rows.push_back({trim_white(raw_name), path, lines.line_of(m.start), std::move(*fields)});
      // One row more than the limit is let in on purpose: run_rules recognises a cut section by
      // its size being over the limit. Stopping at the limit would hide that rows were left out.
      if (rows.size() > kSectionRowLimit) {
        stop = true;
        return false;
      }
      return true;
    }, utf8);
    // Checked before stop, which a failure sets too; the other way round, the error would be lost
    // and the partial rows returned.
    if (failure) return std::unexpected(*failure);
    if (stop) break;
  }
  return rows;
}

bool key_is_secret(const Regex& secret, std::string_view key) {
  RegexScratch scratch(secret);
  return secret.find(key, 0, scratch).has_value();
}

}  // namespace

// Tests the built-in pattern; a section's own `secret` pattern plays no part here.
bool name_says_secret(RunContext& run, std::string_view name) {
  auto secret = run.compile(kSecretPattern, "");
  return secret && key_is_secret(*secret, name);
}

namespace {

// Lists the variables of the file first, masked where needed, then those found just in the example
// file, with the state "missing".
Rows env_rows(RunContext& run, const EnvSource& source) {
  const ProjectFiles& files = run.files();
  std::optional<std::string> example;
  // The first example path known to the project wins, even if it has no content; later ones are
  // then not tried.
  for (const auto& path : source.example)
    if (files.contains(path)) {
      example = path;
      break;
    }
  // A section's own pattern replaces the built-in one, it does not add to it.
  auto secret = run.compile(source.secret.value_or(kSecretPattern), "");
  if (!secret) return std::unexpected(secret.error());
  std::optional<Regex> only;
  if (source.only) {
    auto compiled = run.compile(*source.only, "");
    if (!compiled) return std::unexpected(compiled.error());
    only = std::move(*compiled);
  }
  // A file that is absent or has no content counts as having no entries, not as an error. Without
  // the main file, each example variable therefore becomes a "missing" row.
  auto entries_of = [&](const std::optional<std::string>& path) {
    if (!path) return std::vector<EnvEntry>{};
    auto it = files.find(*path);
    if (it == files.end() || !it->second) return std::vector<EnvEntry>{};
    return filter_env_entries(parse_env_file(*it->second), only ? &*only : nullptr);
  };
  std::vector<EnvEntry> entries = entries_of(source.file);
  std::vector<SectionItem> rows;
  for (const EnvEntry& e : entries) {
    SectionItem item{e.key, source.file, e.line, {}};
    // An empty value has nothing to hide: it is shown as empty and not marked as secret, whatever
    // its name.
    bool masked = !e.value.empty() && key_is_secret(*secret, e.key);
    std::string shown = masked ? kSecretMask : e.value;
    // A password inside a URL (DATABASE_URL=mysql://user:pw@host/db) is a secret whatever the
    // variable's name.
    if (!masked)
      if (auto url = mask_url_passwords(e.value)) {
        shown = std::move(*url);
        masked = true;
      }
    item.fields.emplace("value", std::move(shown));
    if (masked) item.fields.emplace("secret", std::string("yes"));
    // Judged by the value in the file, not by the shown text, which may be the mask.
    item.fields.emplace("state", std::string(e.value.empty() ? "empty" : "set"));
    rows.push_back(std::move(item));
  }
  for (const EnvEntry& e : entries_of(example)) {
    // Both lists went through the same `only` filter, so a variable is not called missing because
    // the filter removed it from one of them.
    bool present = std::any_of(entries.begin(), entries.end(),
                               [&](const EnvEntry& x) { return x.key == e.key; });
    if (present) continue;
    rows.push_back({e.key, *example, e.line, {{"state", std::string("missing")}}});
  }
  return rows;
}

// Makes rows for each file and each pointer in it. A file that is absent, without content or not
// readable as JSON is passed over without an error, so a section may name files that exist in some
// projects alone.
Rows json_rows(RunContext& run, const JsonSource& source) {
  const ProjectFiles& files = run.files();
  std::map<std::string, std::string> installed;
  if (source.installed) installed = lock_versions(files, *source.installed);
  std::vector<SectionItem> rows;
  for (const std::string& path : source.file) {
    auto it = files.find(path);
    if (it == files.end() || !it->second) continue;
    std::string_view raw = *it->second;
    auto document = read_project_json(raw);
    if (!document) continue;
    for (const JsonEntries& entries : source.entries) {
      bool wildcard = pointer_has_wildcard(entries.pointer);
      std::vector<PointerMatch> matches;
      if (wildcard) {
        // A wildcard pointer may match many places, and each match is a row. A plain pointer must
        // lead to an object, whose members become the rows: with /require and {"php": "^8.2"}, the
        // row has the capture "php" and the value "^8.2". Both ways fill the same list, so the
        // loop below treats them alike.
        matches = pointer_matches(*document, entries.pointer, raw);
      } else {
        auto found = pointer_matches(*document, entries.pointer, std::nullopt);
        if (found.empty() || !found.front().value->is_object()) continue;
        const json& object = *found.front().value;
        for (auto m = object.begin(); m != object.end(); ++m) {
          PointerMatch match;
          match.captures = {m.key()};
          // Points into document, which lives until the matches are used up.
          match.value = &m.value();
          std::string needle = "\"" + m.key() + "\"";
          // A member whose quoted name is not found in the raw text stays without an offset, and
          // its row without a line number.
          if (size_t at = raw.find(needle); at != std::string_view::npos) {
            match.located = true;
            match.offset = at;
          }
          matches.push_back(std::move(match));
        }
      }
      LineIndex lines(raw);
      for (const PointerMatch& match : matches) {
        std::string key = match.captures.empty() ? std::string() : match.captures.back();
        FieldValues preset;
        std::string value_text_joined;
        // An array is kept twice: as a list in the "value" field and joined for templates and
        // rules, so ["a", "b"] also gives "a, b".
        if (match.value->is_array()) {
          auto texts = value_texts(*match.value);
          for (size_t k = 0; k < texts.size(); ++k) value_text_joined += (k ? ", " : "") + texts[k];
          preset.emplace("value", std::move(texts));
        } else {
          value_text_joined = value_text(*match.value).value_or("");
          // A member of a plain object keeps its "value" field even when the text is empty; a
          // wildcard match with an empty text gets none.
          if (!wildcard || !value_text_joined.empty()) preset.emplace("value", value_text_joined);
        }
        if (entries.tag) preset.emplace("tag", *entries.tag);
        if (auto v = installed.find(key); v != installed.end()) preset.emplace("installed", v->second);
        FieldRow row;
        row.path = path;
        // With the captures x and y, "key" is y, the last one, "key1" is x and "key2" is y; the
        // default name of a wildcard match is then "x/y".
        row.values.emplace_back("key", key);
        for (size_t k = 0; k < match.captures.size(); ++k)
          row.values.emplace_back("key" + std::to_string(k + 1), match.captures[k]);
        row.values.emplace_back("value", value_text_joined);
        std::string default_name = key;
        if (wildcard) {
          default_name.clear();
          for (size_t k = 0; k < match.captures.size(); ++k)
            default_name += (k ? "/" : "") + match.captures[k];
        }
        row.name = default_name;
        row.text = value_text_joined;
        row.whole_text = raw;
        row.offset = match.located ? match.offset : 0;
        row.json = match.value;
        auto fields = eval_row_fields(run, entries.fields, row);
        if (!fields) return std::unexpected(fields.error());
        // A field rule wins over a preset of the same name, so a rule called "value" or
        // "installed" replaces the found one.
        for (auto& [name, value] : *fields) preset.insert_or_assign(name, std::move(value));
        // Copied, since preset itself is moved into the finished row below. It must be set before
        // the name is worked out, so that a name template sees the merged fields.
        row.fields = preset;
        std::string name = default_name;
        if (entries.name) {
          if (const auto* tmpl = std::get_if<std::string>(&*entries.name)) {
            name = compose_text(*tmpl, row);
          } else {
            auto outcome = eval_field_rule(run, std::get<FieldRule>(*entries.name), row);
            if (!outcome) return std::unexpected(outcome.error());
            if (*outcome) name = first_text(**outcome);
          }
          name = trim_white(name);
          // A name that is blank after trimming falls back to the default, so a template over
          // missing values does not blank out the row's name.
          if (name.empty()) name = default_name;
        }
        std::optional<uint64_t> line;
        if (match.located) line = lines.line_of(match.offset);
        rows.push_back({std::move(name), path, line, std::move(preset)});
      }
    }
  }
  return rows;
}

}  // namespace

// A null pattern keeps the whole list. Otherwise the key is searched, not the value, and the order
// of the entries is kept.
std::vector<EnvEntry> filter_env_entries(const std::vector<EnvEntry>& entries, const Regex* only) {
  if (!only) return entries;
  std::vector<EnvEntry> out;
  RegexScratch scratch(*only);
  for (const EnvEntry& e : entries)
    if (only->find(e.key, 0, scratch)) out.push_back(e);
  return out;
}

// Fills in the section's heading, gathers the rows from its source, then drops repeats and cuts to
// the limit, in that order.
SectionResult run_rules(RunContext& run, const SectionRule& section, const RuleContext& context) {
  SectionResult result;
  if (section.live.is_object()) {
    auto when = section.live.find("when");
    // The condition decides whether the live part is passed on at all. "when" is then removed from
    // the copy, so the result carries the settings without the test.
    if (eval_condition(when == section.live.end() ? nullptr : &*when, context)) {
      result.live = section.live;
      result.live.erase("when");
    }
  } else {
    result.live = section.live;
  }
  // Copied before the rows are gathered, so a section that fails still shows its name and columns
  // beside the error.
  result.id = section.id;
  result.name = section.name;
  result.icon = section.icon;
  result.group = section.group;
  result.columns = section.columns;
  Rows rows = std::visit(
      [&](const auto& source) -> Rows {
        using S = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<S, FilesSource>) return files_rows(run, source);
        else if constexpr (std::is_same_v<S, MatchesSource>) return matches_rows(run, source);
        else if constexpr (std::is_same_v<S, EnvSource>) return env_rows(run, source);
        else return json_rows(run, source);
      },
      section.source);
  if (!rows) {
    result.error = rows.error();
    return result;
  }
  // The first row of a name stays, and the order is kept. This comes before the cut, so the limit
  // counts the rows left after repeats are gone.
  if (section.distinct) {
    std::vector<SectionItem> kept;
    std::set<std::string> seen;
    for (auto& row : *rows)
      if (seen.insert(row.name).second) kept.push_back(std::move(row));
    *rows = std::move(kept);
  }
  // A section with exactly the limit of rows is whole; one more row is enough to mark it as
  // truncated.
  if (rows->size() > kSectionRowLimit) {
    rows->resize(kSectionRowLimit);
    result.truncated = true;
  }
  result.items = std::move(*rows);
  return result;
}

}  // namespace uvo
