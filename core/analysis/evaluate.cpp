// The analysis of one project by a profile, in the profile's order of work.

#include <algorithm>

#include "core/analysis/engine.hpp"

namespace uvo {

using Json = nlohmann::ordered_json;

namespace {

// Objects keep their members in the byte order of their names.
Json sorted_object(const Json& object) {
  std::map<std::string, const Json*> members;
  for (auto it = object.begin(); it != object.end(); ++it) members[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = *value;
  return out;
}

Json settle_runtime(const Json& runtime, const RuleContext& context) {
  if (!runtime.is_object() || !runtime.contains("variants")) return runtime;
  Json out = runtime;
  Json variants = out["variants"];
  out.erase("variants");
  if (!variants.is_array()) return out;
  for (const Json& variant : variants) {
    const Json* when = nullptr;
    if (variant.is_object())
      if (auto it = variant.find("when"); it != variant.end()) when = &*it;
    if (!eval_condition(when, context)) continue;
    if (variant.is_object()) {
      for (auto it = variant.begin(); it != variant.end(); ++it)
        if (it.key() != "when") out[it.key()] = it.value();
      out = sorted_object(out);
    }
    break;
  }
  return out;
}

}  // namespace

ProfileResult evaluate_profile(const Rules& rules, const ProjectFiles& files) {
  RunContext run(files);
  ProfileResult out;
  std::vector<FactValue> facts;
  const std::vector<SectionResult> no_sections;

  RuleContext files_only{&facts, &files, &no_sections, std::nullopt};
  for (const ValueRule& rule : rules.version)
    if (auto found = eval_value_rule(run, rule, files_only)) {
      out.version = std::move(found->value);
      break;
    }

  std::vector<std::string> hidden;
  for (const FactRule& fact : rules.facts) {
    RuleContext context{&facts, &files, &no_sections, out.version};
    for (const ValueRule& rule : fact.from) {
      auto found = eval_value_rule(run, rule, context);
      if (!found) continue;
      // A later fact of the same id replaces the earlier one, in the earlier one's place.
      run.facts.insert_or_assign(fact.id, found->value);
      // The environment rows' rule: a value read from the project under a name that says secret
      // (the variable's or the fact's) is shown masked.
      bool secret = found->read && (found->secret || name_says_secret(run, fact.id));
      if (secret)
        run.secret_facts.insert(fact.id);
      else
        run.secret_facts.erase(fact.id);
      FactValue value{fact.id, fact.label, std::move(found->value), std::move(found->text), secret};
      auto same = std::find_if(facts.begin(), facts.end(),
                               [&](const FactValue& f) { return f.id == fact.id; });
      if (same != facts.end())
        *same = std::move(value);
      else
        facts.push_back(std::move(value));
      if (fact.hidden) hidden.push_back(fact.id);
      break;
    }
  }

  RuleContext before_sections{&facts, &files, &no_sections, out.version};
  for (const SectionRule& section : rules.sections)
    if (conditions_hold(before_sections, section.when))
      out.sections.push_back(run_rules(run, section, before_sections));

  out.runtime = settle_runtime(rules.runtime, before_sections);
  if (rules.actions.is_array()) {
    out.actions = Json::array();
    for (Json& action : select_by_when(rules.actions, before_sections))
      out.actions.push_back(std::move(action));
  } else {
    out.actions = rules.actions;
  }

  RuleContext with_sections{&facts, &files, &out.sections, out.version};
  out.warnings = select_warnings(rules.warnings, with_sections);

  // Removal goes by identifier: a hidden fact also hides a visible one of the same id.
  std::erase_if(facts, [&](const FactValue& f) {
    return std::find(hidden.begin(), hidden.end(), f.id) != hidden.end();
  });
  out.facts = std::move(facts);
  return out;
}

namespace {

// What the panel shows (a fact in its head, a row's field, which may be a fact again) passes the
// rule of the environment rows: the password inside a URL (REDIS_URL=redis://user:pw@host) is
// masked; conditions keep reading the real value.
std::string shown(const std::string& value) { return mask_url_passwords(value).value_or(value); }

Json shown_text(const Json& text) {
  if (text.is_string()) return shown(text.get<std::string>());
  if (!text.is_object()) return text;
  Json out = Json::object();
  for (auto it = text.begin(); it != text.end(); ++it)
    out[it.key()] = it.value().is_string() ? Json(shown(it.value().get<std::string>())) : it.value();
  return out;
}

}  // namespace

Json section_json(const SectionResult& section) {
  Json items = Json::array();
  for (const SectionItem& item : section.items) {
    Json row = Json::object();
    row["name"] = item.name;
    if (item.path) row["path"] = *item.path;
    if (item.line) row["line"] = *item.line;
    Json fields = Json::object();
    for (const auto& [name, value] : item.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        fields[name] = shown(*text);
      } else {
        Json list = Json::array();
        for (const auto& each : std::get<std::vector<std::string>>(value)) list.push_back(shown(each));
        fields[name] = std::move(list);
      }
    }
    row["fields"] = std::move(fields);
    items.push_back(std::move(row));
  }
  Json out = Json::object();
  out["id"] = section.id;
  out["name"] = section.name;
  out["icon"] = section.icon;
  out["group"] = section.group;
  out["columns"] = section.columns;
  out["live"] = section.live;
  out["items"] = std::move(items);
  out["truncated"] = section.truncated;
  if (section.error) out["error"] = *section.error;
  return out;
}

Json fact_json(const FactValue& fact) {
  Json out = Json::object();
  out["id"] = fact.id;
  out["label"] = fact.label;
  out["value"] = fact.secret ? std::string(kSecretMask) : shown(fact.value);
  if (fact.text) out["text"] = shown_text(*fact.text);
  return out;
}

Json warning_json(const GivenWarning& warning) {
  Json out = Json::object();
  out["level"] = warning.level;
  out["message"] = warning.message;
  if (warning.count) out["count"] = *warning.count;
  return out;
}

}  // namespace uvo
