#pragma once
// The analysis rule engine: the evaluation of a read profile over a project's gathered files.
// Pure computation over the texts handed in: nothing here touches the file system, starts a
// process or reports an error of its own; a rule that cannot be evaluated finds nothing, and
// only a section whose patterns do not compile carries an error text.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/analysis/rules.hpp"
#include "core/glob/glob.hpp"
#include "core/regex/regex.hpp"

namespace uvo {

// The gathered files: path relative to the project root ("/" between names) to the file's text,
// or to nothing for a file listed without its content. Ascending byte order of the paths.
using ProjectFiles = std::map<std::string, std::optional<std::string>>;

// A row field: one text or a list of texts.
using FieldValue = std::variant<std::string, std::vector<std::string>>;
using FieldValues = std::map<std::string, FieldValue>;

struct SectionItem {
  std::string name;
  std::optional<std::string> path;
  std::optional<uint64_t> line;
  FieldValues fields;
};

struct SectionResult {
  std::string id;
  nlohmann::ordered_json name, columns, live;
  std::string icon, group;
  std::vector<SectionItem> items;
  bool truncated = false;
  std::optional<std::string> error;
};

inline constexpr size_t kSectionRowLimit = 5000;

// One assignment of a ".env" file.
struct EnvEntry {
  std::string key;
  std::string value;
  uint64_t line = 0;
  bool operator==(const EnvEntry&) const = default;
};

// A fact as recorded: its value and, when the rule's fixed value was an object, that object.
struct FactValue {
  std::string id;
  nlohmann::ordered_json label;
  std::string value;
  std::optional<nlohmann::ordered_json> text;
  bool secret = false;  // shown masked; conditions still read the value
};

// What a value rule found.
struct FoundValue {
  std::string value;
  std::optional<nlohmann::ordered_json> text;
  bool read = false;    // the project's own text, not the profile's fixed "value"
  bool secret = false;  // read from an environment variable whose name says secret
};

// What conditions are tested against; borrows everything.
struct RuleContext {
  const std::vector<FactValue>* facts = nullptr;
  const ProjectFiles* files = nullptr;
  const std::vector<SectionResult>* sections = nullptr;
  std::optional<std::string> version;
};

// The blocks that a pattern's matches open in one text, found once so that every row of a file
// asks without scanning the file again.
struct EnclosingIndex {
  struct Opener {
    size_t start = 0, end = 0;  // the match
    size_t brace = 0;           // the first "{" after it, npos when none
    bool semicolon_before_brace = false;
    std::string name;  // group 1 without "/" at its ends
  };
  std::vector<Opener> openers;
  std::unordered_map<size_t, size_t> closes;  // brace -> its closing "}", npos when never closed
};

// The state of one analysis run: the files, the pattern cache (failures cached too), the fact
// values by id, the parsed ".env" entries and the enclosing-block indexes. One run, one thread.
class RunContext {
 public:
  explicit RunContext(const ProjectFiles& files) : files_(&files) {}

  const ProjectFiles& files() const { return *files_; }
  // Profile patterns: multi-line always, "i" caseless, "s" dot matches line breaks, 4 MiB.
  std::expected<Regex, std::string> compile(std::string_view pattern, std::string_view flags);
  const std::vector<EnvEntry>& env_entries();
  // The enclosing-block index of a compiled profile pattern over one of the run's texts.
  EnclosingIndex& enclosing(const Regex& pattern, std::string_view pattern_text,
                            std::string_view flags, std::string_view text);

  std::map<std::string, std::string> facts;  // the last value recorded under each id
  std::set<std::string> secret_facts;        // ids whose value a row's field shows masked

 private:
  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const {
      return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
    }
  };
  const ProjectFiles* files_;
  std::unordered_map<std::pair<std::string, std::string>, std::expected<Regex, std::string>,
                     PairHash>
      patterns_;
  std::optional<std::vector<EnvEntry>> env_;
  std::map<std::tuple<const char*, size_t, std::string, std::string>, EnclosingIndex> enclosing_;
};

inline constexpr size_t kRulePatternBytes = 4'194'304;

// ---- patterns and file selection ----
// The patterns of conditions and detection rules: the engine's defaults, no multi-line mode.
std::expected<Regex, std::string> compile_plain_regex(std::string_view pattern);
// Globs where "*" and "?" never cross "/", "**" any number of folders, "\" ordinary.
std::expected<GlobSet, std::string> rule_glob_set(const std::vector<std::string>& patterns);
std::expected<std::vector<std::string>, std::string> select_files(
    const ProjectFiles& files, const std::vector<std::string>& include,
    const std::vector<std::string>& exclude);
void sort_rows_by_name(std::vector<SectionItem>& rows);
// A path or glob: the gathered paths it names, in path order.
std::vector<std::string> matching_files(const ProjectFiles& files, std::string_view pattern);
bool project_file_exists(const ProjectFiles& files, std::string_view pattern);

// ---- versions and lock files ----
enum class VersionOrder { Less, Equal, Greater, Incomparable };
std::optional<std::vector<uint64_t>> version_numbers(std::string_view text);
VersionOrder compare_version_values(std::string_view a, std::string_view b);
std::map<std::string, std::string> lock_versions(const ProjectFiles& files, const LockAt& lock);

// ---- text and JSON values ----
std::vector<std::string> split_value(std::string_view mode, const std::vector<std::string>& values);
std::vector<std::string> split_words(std::string_view text);
EnclosingIndex enclosing_index(const Regex& pattern, std::string_view text);
std::string enclosing_names(EnclosingIndex& index, std::string_view text, size_t offset);
std::string enclosing_names(const Regex& pattern, std::string_view text, size_t offset);
std::vector<std::string> replace_in_values(const Regex& pattern, std::string_view replacement,
                                           const std::vector<std::string>& values);
// "$1", "${name}", "$$" expanded against the last match of `scratch`.
std::string expand_template(const Regex& regex, const RegexScratch& scratch,
                            std::string_view subject, std::string_view tmpl);

struct PointerMatch {
  bool located = false;
  size_t offset = 0;
  std::vector<std::string> captures;
  std::vector<std::optional<std::string>> key_path;
  const nlohmann::json* value = nullptr;
};
std::vector<std::string> pointer_segments(std::string_view pointer);
bool pointer_has_wildcard(std::string_view pointer);
std::vector<PointerMatch> pointer_matches(const nlohmann::json& document, std::string_view pointer,
                                          std::optional<std::string_view> raw);
std::optional<std::string> value_text(const nlohmann::json& value);
std::vector<std::string> value_texts(const nlohmann::json& value);
std::optional<nlohmann::json> read_project_json(std::string_view text);

// ---- text helpers (Unicode white space and case) ----
std::string trim_white(std::string_view text);
std::string lower_text(std::string_view text);

// ---- conditions ----
struct ConditionOutcome {
  bool holds = false;
  std::optional<uint64_t> count;
};
ConditionOutcome check_condition(const RuleContext& context, const Condition& condition);
bool conditions_hold(const RuleContext& context, const std::vector<Condition>& conditions);
// A `when` held as raw JSON; absent holds, anything but a readable list does not.
bool eval_condition(const nlohmann::ordered_json* when, const RuleContext& context);
std::vector<nlohmann::ordered_json> select_by_when(const nlohmann::ordered_json& list,
                                                   const RuleContext& context);
struct GivenWarning {
  std::optional<uint64_t> count;
  std::string level;
  nlohmann::ordered_json message;
};
std::vector<GivenWarning> select_warnings(const std::vector<WarningRule>& warnings,
                                          const RuleContext& context);

// ---- detection ----
bool eval_detect(const Detect& rule, const ProjectFiles& files);
// Whether callers let the rule count at all: some files, json or any.
bool detect_is_set(const Detect& rule);

// ---- value rules and .env files ----
std::vector<EnvEntry> parse_env_file(std::string_view text);
std::vector<nlohmann::json> json_values_at(const ProjectFiles& files, const JsonAt& at);
std::optional<FoundValue> eval_value_rule(RunContext& run, const ValueRule& rule,
                                          const RuleContext& context);
// The value with the password of every "scheme://user:password@host" masked; nullopt when it
// holds none.
std::optional<std::string> mask_url_passwords(std::string_view value);
// What the panel shows in place of a secret.
inline constexpr const char* kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022";
// Whether a name (a variable's, a fact's) says its value is a secret, by the built-in rule of the
// environment rows (PASS, SECRET, KEY, TOKEN … in any case).
bool name_says_secret(RunContext& run, std::string_view name);

// ---- field rules ----
struct FieldRow {
  std::string path;
  std::string name;
  FieldValues fields;
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<std::string_view> text;
  std::optional<std::string_view> whole_text;
  const Regex* regex = nullptr;  // with the match in `captures`
  const RegexScratch* captures = nullptr;
  size_t offset = 0;
  const nlohmann::json* json = nullptr;
};
using FieldOutcome = std::expected<std::optional<FieldValue>, std::string>;
FieldOutcome eval_field_rule(RunContext& run, const FieldRule& rule, const FieldRow& row);
std::expected<FieldValues, std::string> eval_row_fields(RunContext& run, const FieldRules& rules,
                                                       FieldRow& row);
std::string compose_text(std::string_view tmpl, const FieldRow& row);
std::string to_snake_case(std::string_view text);
std::string plural_of(std::string_view word);
std::string path_stem(std::string_view path);

// ---- sections ----
SectionResult run_rules(RunContext& run, const SectionRule& section, const RuleContext& context);
std::vector<EnvEntry> filter_env_entries(const std::vector<EnvEntry>& entries, const Regex* only);

// ---- a whole profile ----
// The analysis of one project in the profile's order: version, facts, sections, runtime
// variants, actions, warnings, then the hidden facts removed.
struct ProfileResult {
  std::optional<std::string> version;
  std::vector<FactValue> facts;
  std::vector<SectionResult> sections;
  nlohmann::ordered_json runtime, actions;
  std::vector<GivenWarning> warnings;
};
ProfileResult evaluate_profile(const Rules& rules, const ProjectFiles& files);

// The result objects as the analysis panel reads them: a section {"id", "name", "icon", "group",
// "columns", "live", "items", "truncated", "error" when there is one}, its items {"name",
// "path" and "line" when known, "fields"}, a fact {"id", "label", "value", "text" when
// localized}, a warning {"level", "message", "count" when counted}.
nlohmann::ordered_json section_json(const SectionResult& section);
nlohmann::ordered_json fact_json(const FactValue& fact);
nlohmann::ordered_json warning_json(const GivenWarning& warning);

}  // namespace uvo
