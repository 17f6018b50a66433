/*
 * Pins the rules for extensions and settings with tables of inputs and expected results. The cases
 * run from cleaning one typed extension, through combining groups, extras and exclusions, to
 * reading choices from settings text.
 */
#include "core/associations/associations.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace uvo {
namespace {

using Strings = std::vector<std::string>;

TEST(AssociationRules, NormalizesTypedExtensions) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  };
  // "é" takes two bytes in UTF-8, so wide20 is exactly 40 bytes and passes, while wide21 is 42 and
  // is refused. This shows that the limit counts bytes, not letters.
  std::string letters40(40, 'a'), wide20, wide21;
  for (int i = 0; i < 20; ++i) wide20 += "é";
  wide21 = wide20 + "é";
  for (const Case& c : std::vector<Case>{{"..PHP", ".php"},
                                         {"tar.gz", ".tar.gz"},
                                         {"  Tpl \u3000", ".tpl"},
                                         {"x+y", std::nullopt},
                                         {"a b", std::nullopt},
                                         {"x.", std::nullopt},
                                         {".", std::nullopt},
                                         {"", std::nullopt},
                                         {letters40, "." + letters40},
                                         {letters40 + "a", std::nullopt},
                                         {wide20, "." + wide20},
                                         {wide21, std::nullopt},
                                         {"ÄRGER_2-x", ".ärger_2-x"}})
    EXPECT_EQ(normalize_extension(c.typed), c.want) << c.typed;
}

TEST(AssociationRules, ChoicesGiveTheSortedExtensions) {
  // "Web" names no group because ids are case-sensitive. The nine script extensions lose .py and
  // .rb, then gain .tpl and .vue from the extras, which makes nine again.
  AssociationChoices c{{"scripts", "Web"}, {"Tpl", "..Vue"}, {"PY", ".rb"}, true};
  EXPECT_EQ(association_extensions(c), (Strings{".bash", ".bat", ".cmd", ".ps1", ".psm1", ".sh", ".tpl", ".vue", ".zsh"}));

  auto all = association_extensions(default_association_choices());
  // 16 web, 11 data, 11 config, 9 scripts, 6 text and 8 other. No extension stands in two groups;
  // a new one changes this sum.
  ASSERT_EQ(all.size(), 61u);
  EXPECT_EQ(all.front(), ".bash");
  EXPECT_EQ(all.back(), ".zsh");
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

  EXPECT_TRUE(association_extensions({{}, {}, {}, true}).empty());
  // Excluded extras stay out; exclusion is matched after cleaning; a repeated extra stands once.
  EXPECT_EQ(association_extensions({{"text"}, {"x", ".md", "MD"}, {"PATCH", "X"}, true}),
            (Strings{".diff", ".markdown", ".md", ".rst", ".txt"}));
  EXPECT_EQ(first_run_defaults().size(), 18u);
  EXPECT_EQ(first_run_defaults().back(), ".json");
}

TEST(AssociationRules, SettingsKeysOfTheWrongTypeKeepTheirDefaults) {
  struct Case {
    const char* text;
    Strings groups, extra;
    bool menu;
  };
  // Taken from the defaults, so a case that expects them needs no copied list of ids.
  Strings six = default_association_choices().groups;
  // "not json" fails to parse and "[1]" parses but is no object; both must end in the defaults.
  // The empty groups array must stay empty instead.
  for (const Case& c : std::vector<Case>{
           {R"({"associations_groups": []})", {}, {}, true},
           {R"({"associations_groups": "web", "associations_context_menu": "false"})", six, {}, true},
           {R"({"associations_groups": ["web", 3, "data"], "associations_context_menu": false})", {"web", "data"}, {}, false},
           {"// mine\n{\"associations_extra\": [\".tpl\", 1,],\n}", six, {".tpl"}, true},
           {"not json", six, {}, true},
           {"[1]", six, {}, true}}) {
    AssociationChoices got = association_choices_from_settings(c.text);
    EXPECT_EQ(got.groups, c.groups) << c.text;
    EXPECT_EQ(got.extra, c.extra) << c.text;
    EXPECT_EQ(got.context_menu, c.menu) << c.text;
  }
}

}  // namespace
}  // namespace uvo
