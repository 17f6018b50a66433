/*
 * Turns the user's association settings into the list of extensions to register. Settings text is
 * stripped of its comments, parsed and laid over the defaults to give an AssociationChoices, which
 * association_extensions then resolves against the built-in groups. Typed extensions, wanted or
 * excluded, pass through normalize_extension there, so both sides compare in one spelling.
 */
#include "core/associations/associations.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/ai/text.hpp"
#include "core/json/parse.hpp"
#include "core/jsonc/jsonc.hpp"
#include "core/rename/source.hpp"

namespace uvo {

// Built on the first call and kept for the life of the program. The views point at string
// literals, so callers may hold them. The web group must stay first, because first_run_defaults
// takes front().
const std::vector<AssociationGroup>& association_groups() {
  static const std::vector<AssociationGroup> groups = {
      {"web", {".php", ".phtml", ".html", ".htm", ".css", ".scss", ".sass", ".less", ".js", ".mjs",
               ".cjs", ".jsx", ".ts", ".tsx", ".vue", ".svelte"}},
      {"data", {".sql", ".json", ".jsonc", ".ndjson", ".xml", ".yml", ".yaml", ".toml", ".csv", ".tsv",
                ".log"}},
      {"config", {".env", ".ini", ".conf", ".cfg", ".properties", ".htaccess", ".editorconfig",
                  ".gitignore", ".gitattributes", ".dockerignore", ".npmrc"}},
      {"scripts", {".sh", ".bash", ".zsh", ".ps1", ".psm1", ".bat", ".cmd", ".py", ".rb"}},
      {"text", {".txt", ".md", ".markdown", ".rst", ".diff", ".patch"}},
      {"other", {".go", ".rs", ".java", ".c", ".h", ".cpp", ".hpp", ".cs"}},
  };
  return groups;
}

const std::vector<std::string_view>& first_run_defaults() {
  static const std::vector<std::string_view> list = [] {
    // A copy of the web group's 16 entries, so the two added below leave the group itself alone.
    std::vector<std::string_view> out = association_groups().front().extensions;
    out.push_back(".sql");
    out.push_back(".json");
    return out;
  }();
  return list;
}

AssociationChoices default_association_choices() {
  AssociationChoices choices;
  for (const auto& group : association_groups()) choices.groups.emplace_back(group.id);
  return choices;
}

// An empty array gives an empty list, not nothing: the settings can thus switch off all groups,
// while a missing key keeps them.
std::optional<std::vector<std::string>> association_string_list(const nlohmann::json& document,
                                                                 std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  auto found = document.find(key);
  if (found == document.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *found)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

AssociationChoices association_choices_from_settings(std::string_view settings_text) {
  AssociationChoices choices = default_association_choices();
  auto parsed = parse_json_unordered(jsonc_to_json(settings_text));
  if (!parsed) return choices;
  const nlohmann::json& doc = *parsed;
  if (auto list = association_string_list(doc, "associations_groups")) choices.groups = *list;
  if (auto list = association_string_list(doc, "associations_extra")) choices.extra = *list;
  if (auto list = association_string_list(doc, "associations_exclude")) choices.exclude = *list;
  if (doc.is_object()) {
    auto menu = doc.find("associations_context_menu");
    if (menu != doc.end() && menu->is_boolean()) choices.context_menu = menu->get<bool>();
  }
  return choices;
}

std::optional<std::string> normalize_extension(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  std::string lower = rename::unicode_lower(trimmed);
  // The limit counts UTF-8 bytes after lowercasing, without the dot added at the end: 20 two-byte
  // letters just fit. An inner dot is fine ("tar.gz"), a last one is not.
  if (lower.empty() || lower.size() > 40 || lower.back() == '.') return std::nullopt;
  int32_t i = 0, n = static_cast<int32_t>(lower.size());
  while (i < n) {
    UChar32 c;
    // Moves i past one code point and sets c below zero on malformed UTF-8, which refuses the
    // whole text.
    U8_NEXT(lower.data(), i, n, c);
    if (c < 0) return std::nullopt;
    bool ok = c == '-' || c == '.' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
              u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (!ok) return std::nullopt;
  }
  return "." + lower;
}

std::vector<std::string> association_extensions(const AssociationChoices& choices) {
  std::set<std::string> excluded;
  for (const auto& entry : choices.exclude)
    if (auto ext = normalize_extension(entry)) excluded.insert(*ext);
  std::set<std::string> chosen;  // std::string compares bytes, so this is the byte order
  for (const auto& group : association_groups()) {
    // Ids must match exactly; an unknown one, or one in another case, adds nothing.
    bool counted = std::find(choices.groups.begin(), choices.groups.end(), group.id) != choices.groups.end();
    if (!counted) continue;
    for (auto ext : group.extensions) chosen.emplace(ext);
  }
  for (const auto& entry : choices.extra)
    if (auto ext = normalize_extension(entry)) chosen.insert(*ext);
  std::vector<std::string> out;
  // Exclusion comes last, so it wins over groups and extras alike.
  for (const auto& ext : chosen)
    if (!excluded.count(ext)) out.push_back(ext);
  return out;
}

}  // namespace uvo
