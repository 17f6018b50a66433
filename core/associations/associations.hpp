#pragma once
// File associations: the built-in groups of extensions, the user's choices and the rules that
// turn them into the sorted list of extensions to register. Pure data and pure functions.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace uvo {

struct AssociationGroup {
  std::string_view id;
  std::vector<std::string_view> extensions;  // lower case, each beginning with "."
};

// The six groups, in the order every use follows.
const std::vector<AssociationGroup>& association_groups();

// The 18 extensions the first run offers to make defaults: the web group, ".sql", ".json".
const std::vector<std::string_view>& first_run_defaults();

struct AssociationChoices {
  std::vector<std::string> groups;
  std::vector<std::string> extra;    // as typed: with or without the dot, any case
  std::vector<std::string> exclude;  // typed the same way
  bool context_menu = true;
};

AssociationChoices default_association_choices();

// The string elements of the array under `key` of a JSON object, in order; nothing when the
// document is no object, the key is absent or its value is no array.
std::optional<std::vector<std::string>> association_string_list(const nlohmann::json& document,
                                                                 std::string_view key);

// The choices read from a settings document (JSON with comments): each key that holds the
// right type replaces its default; anything else keeps it.
AssociationChoices association_choices_from_settings(std::string_view settings_text);

// One typed extension cleaned to ".ext" (lower case), or nothing when it is refused.
std::optional<std::string> normalize_extension(std::string_view text);

// The extensions the choices name, in ascending byte order, without the excluded ones.
std::vector<std::string> association_extensions(const AssociationChoices& choices);

}  // namespace uvo
