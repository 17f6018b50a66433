#pragma once
// The records of an analysis profile, as the profile reader builds them and the rule engine reads
// them. Every record is read once with its profile and never changed afterwards. Free JSON values
// (names, labels, messages, runtime, actions, columns, live) are kept as read, their objects'
// members in the byte order of their names.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/analysis/detect.hpp"

namespace uvo {

// The installed version of a package in a lock file.
struct LockAt {
  std::string file;
  std::vector<std::string> lists{"/packages", "/packages-dev"};
  std::string name;
};

// One test over what the analysis found so far; every member optional.
struct Condition {
  std::optional<std::string> fact, section, field, name, is, is_not;
  std::optional<bool> empty;
  std::optional<std::string> matches, at_least, below, file;
  std::optional<bool> exists;
};

// Where one value of the project is found; sources tried env, json, lock, regex, exists.
struct ValueRule {
  std::vector<std::string> env;
  std::optional<JsonAt> json;
  std::optional<LockAt> lock;
  std::optional<RegexAt> regex;
  std::optional<std::string> template_text;
  std::optional<std::string> exists;
  std::vector<Condition> when;
  std::optional<nlohmann::ordered_json> value;  // never JSON null
};

// How one value of an analysis row is derived from the row.
struct FieldRule {
  std::optional<std::string> regex;
  std::string flags;
  std::optional<std::string> template_text;
  bool all = false;
  std::optional<std::string> split, path;
  std::vector<std::string> strip, suffix;
  std::optional<std::string> sep, from, transform;
  std::vector<std::string> drop;
  std::vector<std::pair<std::string, std::string>> replace;
  bool unique = false;
  bool whole = false;
  std::optional<std::string> compose, fact, pointer;
  bool keys = false;
  std::optional<std::string> enclosing;
  std::shared_ptr<FieldRule> or_rule;
};

// Field rules by field name, in the byte order of the names.
using FieldRules = std::map<std::string, FieldRule>;

// A row name: a "{name}" template, or a field rule.
using NameRule = std::variant<std::string, FieldRule>;

struct FilesSource {
  std::vector<std::string> include, exclude;
  std::optional<std::string> match, skip;
  bool read = true;
  std::optional<FieldRule> name;
  FieldRules fields;
  std::optional<std::string> line;
};

struct MatchesSource {
  std::vector<std::string> include, exclude;
  std::string regex;
  std::string flags;
  std::optional<std::string> name;
  FieldRules fields;
};

struct EnvSource {
  std::string file;
  std::vector<std::string> example;
  std::optional<std::string> secret, only;
};

struct JsonEntries {
  std::string pointer;
  std::optional<std::string> tag;
  std::optional<NameRule> name;
  FieldRules fields;
};

struct JsonSource {
  std::vector<std::string> file;
  std::vector<JsonEntries> entries;
  std::optional<LockAt> installed;
};

// A section's source, chosen by its "kind".
using SourceRule = std::variant<FilesSource, MatchesSource, EnvSource, JsonSource>;

struct SectionRule {
  std::string id;
  nlohmann::ordered_json name;
  std::string icon, group;
  SourceRule source;
  nlohmann::ordered_json columns, live;
  std::vector<Condition> when;
  bool distinct = false;
};

struct FactRule {
  std::string id;
  nlohmann::ordered_json label;
  std::vector<ValueRule> from;
  bool hidden = false;
};

struct WarningRule {
  std::string level = "warning";
  std::vector<Condition> when;
  nlohmann::ordered_json message;
};

// The top record of a profile.
struct Rules {
  std::string id;
  nlohmann::ordered_json name;
  Detect detect;
  bool generic = false;
  std::vector<ValueRule> version;
  std::vector<FactRule> facts;
  std::vector<WarningRule> warnings;
  std::vector<SectionRule> sections;
  nlohmann::ordered_json runtime, actions;
};

}  // namespace uvo
