// Conditions, raw `when` lists, warnings and detection rules.

#include "core/analysis/engine.hpp"

namespace uvo {

using Json = nlohmann::ordered_json;

namespace {

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string tested_value(const RuleContext& context, const Condition& c) {
  if (!c.fact) return {};
  if (context.facts)
    for (const FactValue& f : *context.facts)
      if (f.id == *c.fact) return f.value;
  if (*c.fact == "version" && context.version) return *context.version;
  return {};
}

}  // namespace

ConditionOutcome check_condition(const RuleContext& context, const Condition& c) {
  if (c.section) {
    const SectionResult* section = nullptr;
    if (context.sections)
      for (const SectionResult& s : *context.sections)
        if (s.id == *c.section) {
          section = &s;
          break;
        }
    if (!section) return {false, std::nullopt};
    uint64_t count = 0;
    for (const SectionItem& item : section->items) {
      if (c.name && item.name != *c.name) continue;
      if (c.field && c.is) {
        auto it = item.fields.find(*c.field);
        if (it == item.fields.end()) continue;
        const auto* text = std::get_if<std::string>(&it->second);
        if (!text || !ascii_equal_nocase(*text, *c.is)) continue;
      }
      ++count;
    }
    return {count > 0, count};
  }
  if (c.file) {
    bool present = context.files && project_file_exists(*context.files, *c.file);
    return {c.exists == false ? !present : present, std::nullopt};
  }
  std::string value = tested_value(context, c);
  if (c.empty && trim_white(value).empty() != *c.empty) return {};
  if (c.is && !ascii_equal_nocase(value, *c.is)) return {};
  if (c.is_not && ascii_equal_nocase(value, *c.is_not)) return {};
  if (c.matches) {
    auto regex = compile_plain_regex(*c.matches);
    if (!regex) return {};
    RegexScratch scratch(*regex);
    if (!regex->find(value, 0, scratch)) return {};
  }
  if (c.at_least) {
    auto order = compare_version_values(value, *c.at_least);
    if (order != VersionOrder::Greater && order != VersionOrder::Equal) return {};
  }
  if (c.below && compare_version_values(value, *c.below) != VersionOrder::Less) return {};
  return {true, std::nullopt};
}

bool conditions_hold(const RuleContext& context, const std::vector<Condition>& conditions) {
  for (const Condition& c : conditions)
    if (!check_condition(context, c).holds) return false;
  return true;
}

namespace {

// A condition read from raw JSON at evaluation time; nullopt when it cannot be read. The raw
// value has already merged repeated names, so only the kinds can be wrong here.
std::optional<Condition> raw_condition(const Json& value) {
  static constexpr const char* kKeys[] = {"fact", "section", "field",   "name",  "is",   "not",
                                          "empty", "matches", "atLeast", "below", "file", "exists"};
  std::array<const Json*, 12> slots{};
  if (value.is_object()) {
    for (size_t k = 0; k < 12; ++k)
      if (auto it = value.find(kKeys[k]); it != value.end()) slots[k] = &*it;
  } else if (value.is_array()) {
    if (value.size() > 12) return std::nullopt;
    for (size_t k = 0; k < value.size(); ++k) slots[k] = &value[k];
  } else {
    return std::nullopt;
  }
  Condition c;
  std::optional<std::string>* texts[] = {&c.fact,    &c.section,  &c.field, &c.name,
                                         &c.is,      &c.is_not,   nullptr,  &c.matches,
                                         &c.at_least, &c.below,   &c.file,  nullptr};
  for (size_t k = 0; k < 12; ++k) {
    const Json* v = slots[k];
    if (!v || v->is_null()) continue;
    if (texts[k]) {
      if (!v->is_string()) return std::nullopt;
      *texts[k] = v->get<std::string>();
    } else {
      if (!v->is_boolean()) return std::nullopt;
      (k == 6 ? c.empty : c.exists) = v->get<bool>();
    }
  }
  return c;
}

}  // namespace

bool eval_condition(const Json* when, const RuleContext& context) {
  if (!when) return true;
  if (!when->is_array()) return false;
  std::vector<Condition> conditions;
  for (const Json& item : *when) {
    auto c = raw_condition(item);
    if (!c) return false;
    conditions.push_back(std::move(*c));
  }
  return conditions_hold(context, conditions);
}

std::vector<Json> select_by_when(const Json& list, const RuleContext& context) {
  std::vector<Json> out;
  if (!list.is_array()) return out;
  for (const Json& element : list) {
    if (!element.is_object()) {
      out.push_back(element);
      continue;
    }
    auto it = element.find("when");
    if (!eval_condition(it == element.end() ? nullptr : &*it, context)) continue;
    Json copy = element;
    copy.erase("when");
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<GivenWarning> select_warnings(const std::vector<WarningRule>& warnings,
                                          const RuleContext& context) {
  std::vector<GivenWarning> out;
  for (const WarningRule& rule : warnings) {
    std::optional<uint64_t> count;
    bool holds = true;
    for (const Condition& c : rule.when) {
      ConditionOutcome outcome = check_condition(context, c);
      if (!outcome.holds) {
        holds = false;
        break;
      }
      if (outcome.count) count = outcome.count;
    }
    if (holds) out.push_back({count, rule.level, rule.message});
  }
  return out;
}

// ---- detection ----

namespace {

bool json_at_finds(const ProjectFiles& files, const JsonAt& at) {
  return !json_values_at(files, at).empty();
}

bool regex_at_matches(const ProjectFiles& files, const RegexAt& at) {
  auto regex = compile_plain_regex(at.regex);
  if (!regex) return false;
  RegexScratch scratch(*regex);
  for (const std::string& path : matching_files(files, at.file)) {
    const auto& content = files.at(path);
    if (content && regex->find(*content, 0, scratch)) return true;
  }
  return false;
}

}  // namespace

bool eval_detect(const Detect& rule, const ProjectFiles& files) {
  for (const auto& f : rule.files)
    if (!project_file_exists(files, f)) return false;
  for (const auto& j : rule.json)
    if (!json_at_finds(files, j)) return false;
  for (const auto& r : rule.regex)
    if (!regex_at_matches(files, r)) return false;
  if (!rule.any.empty()) {
    bool one = false;
    for (const Detect& alternative : rule.any)
      if (eval_detect(alternative, files)) {
        one = true;
        break;
      }
    if (!one) return false;
  }
  if (rule.unless) {
    for (const auto& f : rule.unless->files)
      if (project_file_exists(files, f)) return false;
    for (const auto& j : rule.unless->json)
      if (json_at_finds(files, j)) return false;
    for (const auto& r : rule.unless->regex)
      if (regex_at_matches(files, r)) return false;
  }
  return true;
}

bool detect_is_set(const Detect& rule) {
  return !rule.files.empty() || !rule.json.empty() || !rule.any.empty();
}

}  // namespace uvo
