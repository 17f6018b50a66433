/*
 * Pins down what read_profile gives back: the exact message with its line and column for a profile
 * it refuses, and the built records for one it accepts. The refusals are tables of text and
 * message run through error_of by a loop, and with_section puts a lone section into a small
 * profile that reaches the section reader. The other tests cover the nesting limit, the values of
 * members left out, the array forms of the records, and escapes in keys and strings. The tests
 * share no state, so cases can be added in any order.
 */
#include "core/analysis/profile_reader.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

// An accepted profile becomes the text "(loaded)", so a case that should fail but loads shows up
// as an ordinary mismatch, and error() is not called on a result that holds a value.
std::string error_of(std::string_view text) {
  auto r = read_profile(text);
  if (r) return "(loaded)";
  return r.error();
}

// The text put before the section is 22 characters long, so a column in a section case is 22 plus
// the place within the section. In the section {} the closing brace is character 2, and the
// missing `id` is reported at column 24.
std::string with_section(std::string_view section) {
  return R"({"id":"p","sections":[)" + std::string(section) + "]}";
}

// The error is the whole expected message, so a reader that keeps the wording but moves the
// position fails the case.
struct BadProfile {
  std::string text;
  std::string error;
};

// The column depends on when the reader notices the error. In {"id": null} the null fills columns
// 8 to 11 and the wrong kind is reported at its last character, 11. An object where an array
// belongs is reported just before its brace: column 23 for the "version" case, whose brace stands
// at 24. A missing field is known once the record closes, so {"name": "x"} reports its closing
// brace, column 13.
TEST(ProfileReader, BadProfilesGiveTheReadersMessageAndPosition) {
  // In the array form, the length reported for a record that is too short is the place, counted
  // from 0, of the first required member left out, not the number of values given. The section
  // ["routes"] holds one value and reports 4: name, icon and group may be left out, but source, in
  // place 4, may not.
  const BadProfile cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"name": "x"})", "missing field `id` at line 1 column 13"},
      {R"({"ID": "x"})", "missing field `id` at line 1 column 11"},
      {R"({"id": "x", "id": "x"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id": null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"id": 5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id": "x", "generic": null})",
       "invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"id": "x", "version": {}})",
       "invalid type: map, expected a sequence at line 1 column 23"},
      {R"({"id": "x"} x)", "trailing characters at line 1 column 13"},
      {R"({"id": "x"} {})", "trailing characters at line 1 column 13"},
      {R"({"id": "x",})", "trailing comma at line 1 column 12"},
      {"// c\n{\"id\":\"x\"}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{\"id\":\"x\"}", "expected value at line 1 column 1"},
      {R"({"id": tru})", "expected ident at line 1 column 11"},
      {R"({"id": "x" "a": 1})", "expected `,` or `}` at line 1 column 12"},
      {R"({"id" "x"})", "expected `:` at line 1 column 7"},
      {R"({"id": "x", 5: 1})", "key must be a string at line 1 column 13"},
      {R"({"id": "x)", "EOF while parsing a string at line 1 column 9"},
      {R"({"id": "\q"})", "invalid escape at line 1 column 10"},
      {R"({"id": "x", "name": 01})", "invalid number at line 1 column 22"},
      {R"({"id": "x", "name": 1e400})", "number out of range at line 1 column 25"},
      {"[]", "invalid length 0, expected struct Rules with 10 elements at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct Rules at line 1 column 1"},
      {R"(["x", null, [], false, [], [], [], [], null, null, 1])",
       "trailing characters at line 1 column 52"},
      // A wrong kind is reported before a missing key.
      {with_section(R"({"distinct": null})"),
       "invalid type: null, expected a boolean at line 1 column 39"},
      {with_section(R"({})"), "missing field `id` at line 1 column 24"},
      {with_section(R"(["routes"])"),
       "invalid length 4, expected struct SectionRule with 9 elements at line 1 column 32"},
      {with_section(R"({"id": "s", "icon": null, "source": {}})"),
       "invalid type: null, expected a string at line 1 column 46"},
      {R"({"id": "x", "facts": [["a", null]]})",
       "invalid length 2, expected struct FactRule with 4 elements at line 1 column 33"},
      {R"({"id": "x", "warnings": [["error", []]]})",
       "invalid length 2, expected struct WarningRule with 3 elements at line 1 column 38"},
      {R"({"id": "x", "facts": [{"label": 1}]})", "missing field `id` at line 1 column 34"},
      {R"({"id": "x", "facts": [{"id": "a", "from": [{"when": {}}]}]})",
       "invalid type: map, expected a sequence at line 1 column 52"},
      {R"({"id": "x", "detect": {"files": "artisan"}})",
       "invalid type: string \"artisan\", expected a sequence at line 1 column 41"},
      {R"({"id": "x", "detect": {"json": [["composer.json"]]}})",
       "invalid length 1, expected struct JsonAt with 3 elements at line 1 column 49"},
      {R"({"id": "x", "detect": {"files": [], "files": []}})",
       "duplicate field `files` at line 1 column 43"},
      {R"({"id": "x", "version": [{"lock": {"file": "c", "lists": null}}]})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"id": "x", "version": [{"env": 5}]})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 34"},
      {R"({"id": "x", "version": [{"env": ["a", 1]}]})",
       "data did not match any variant of untagged enum OneOrMany at line 1 column 41"},
      {R"({"id": "x", "version": [["A", null, null, {"file": "f"}]]})",
       "missing field `regex` at line 1 column 55"},
  };
  // A mismatch does not end the loop, so one run shows the other failing cases too; the printed
  // text tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// "kind" may stand anywhere in the source, so the members are checked after the whole source is
// read. Two cases reach column 60 by different ways. A source without "kind" fails at its own
// closing brace, character 38 of that section. A source {"kind": "env"} closes at character 37,
// and its missing `file` is reported one further on, at the section's closing brace.
TEST(ProfileReader, SectionSourceMessages) {
  // In the array form the kind comes first and is not counted: the "env" case has five values
  // after it where four are expected. The "matches" case reports 2 because regex stands in place
  // 2, after include and exclude.
  const BadProfile cases[] = {
      {with_section(R"({"id": "s", "source": {"kind": "Files"}})"),
       "unknown variant `Files`, expected one of `files`, `matches`, `env`, `json` at line 1 "
       "column 60"},
      {with_section(R"({"id": "s", "source": {"kind": 5}})"),
       "invalid type: integer `5`, expected variant identifier at line 1 column 54"},
      {with_section(R"({"id": "s", "source": {"kind": "env", "kind": "env"}})"),
       "duplicate field `kind` at line 1 column 66"},
      {with_section(R"({"id": "s", "source": {"file": ".env"}})"),
       "missing field `kind` at line 1 column 60"},
      {with_section(R"({"id": "s", "source": []})"), "missing field `kind` at line 1 column 46"},
      {with_section(R"({"id": "s", "source": 5})"),
       "invalid type: integer `5`, expected internally tagged enum SourceRule at line 1 column 45"},
      // Found inside the buffered source, reported just past it.
      {with_section(R"({"id": "s", "source": {"kind": "env"}})"),
       "missing field `file` at line 1 column 60"},
      {with_section(R"({"id": "s", "source": {"kind": "matches", "include": ["*.php"]}})"),
       "missing field `regex` at line 1 column 86"},
      {with_section(R"({"id": "s", "source": {"kind": "json", "file": "a.json"}})"),
       "missing field `entries` at line 1 column 79"},
      {with_section(R"({"id": "s", "source": {"kind": "files", "include": "*.php"}})"),
       "invalid type: string \"*.php\", expected a sequence at line 1 column 82"},
      {with_section(R"({"id": "s", "source": {"kind": "files", "include": [], "read": null}})"),
       "invalid type: null, expected a boolean at line 1 column 91"},
      {with_section(R"({"id": "s", "source": {"kind": "json", "file": "a", "entries": {}}})"),
       "invalid type: map, expected a sequence at line 1 column 89"},
      {with_section(R"({"id": "s", "source": ["matches", ["*.php"]]})"),
       "invalid length 2, expected struct variant SourceRule::Matches with 6 elements at line 1 "
       "column 67"},
      {with_section(R"({"id": "s", "source": ["env", ".env", [], null, null, 1]})"),
       "invalid length 5, expected 4 elements in sequence at line 1 column 79"},
      {with_section(
           R"({"id": "s", "source": {"kind": "files", "include": [], "fields": {"a": {"replace": [["x"]]}}}})"),
       "invalid length 1, expected a tuple of size 2 at line 1 column 116"},
      {with_section(
           R"({"id": "s", "source": {"kind": "files", "include": [], "fields": {"a": {"replace": [["x", "y", "z"]]}}}})"),
       "invalid length 3, expected 2 elements in sequence at line 1 column 126"},
      {with_section(
           R"({"id": "s", "source": {"kind": "files", "include": [], "fields": {"a": {"strip": "app/"}}}})"),
       "invalid type: string \"app/\", expected a sequence at line 1 column 113"},
      {with_section(
           R"({"id": "s", "source": {"kind": "json", "file": "a", "entries": [{"pointer": "/x", "name": 5}]}})"),
       "data did not match any variant of untagged enum NameRule at line 1 column 117"},
      {with_section(
           R"({"id": "s", "source": {"kind": "json", "file": "a", "entries": [{"pointer": "/x", "name": {"all": 1}}]}})"),
       "data did not match any variant of untagged enum NameRule at line 1 column 126"},
      // Syntax errors inside the buffered source keep their own position.
      {with_section(R"({"id": "s", "source": {"kind": "env", "file": tru}})"),
       "expected ident at line 1 column 72"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ProfileReader, DepthLimitCountsEveryOpenArrayAndObject) {
  auto nested = [](int open) {
    // The top record is one; the rest is nested inside "name".
    std::string text = R"({"id":"x","name":)";
    // The object is the first open level, so open - 1 brackets bring the total to open: for 127
    // that is 126 arrays inside one object.
    text += std::string(open - 1, '[') + std::string(open - 1, ']') + "}";
    return text;
  };
  EXPECT_EQ(error_of(nested(127)), "(loaded)");
  // The comparison stops before the column number, so this test does not fix where in the text the
  // limit strikes.
  EXPECT_TRUE(error_of(nested(128)).starts_with("recursion limit exceeded at line 1 column "));
}

TEST(ProfileReader, ReadsDefaultsAndPositionalForms) {
  // Unknown keys are skipped even when repeated, as "zz" is here, while a repeated known key is an
  // error. Keys are case-sensitive: "ID" neither sets nor repeats `id`.
  auto minimal = read_profile(R"({"id": "x", "ID": "y", "zz": 1, "zz": 2})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->id, "x");
  EXPECT_TRUE(minimal->name.is_null());
  EXPECT_FALSE(minimal->generic);
  EXPECT_TRUE(minimal->detect.files.empty() && !minimal->detect.unless);
  EXPECT_TRUE(minimal->runtime.is_null() && minimal->actions.is_null());

  // The nine members after the first are left out and take their defaults, so a one-element array
  // is a complete profile.
  auto positional = read_profile(R"(["x"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->id, "x");

  // Object and array forms are mixed on purpose, as each record may use either. In "any", the
  // outer array is the list, the next one is a detect record in array form, and the innermost is
  // its first member, files.
  auto profile = read_profile(R"({
    "id": "p", "name": {"en": "P", "a": 1, "a": 2}, "generic": true,
    "detect": {"files": ["artisan"], "unless": null, "any": [[["x.json"]]]},
    "version": [{"env": "APP_VERSION"}, ["V"], {"value": null, "lock": {"file": "composer.lock"}}],
    "facts": [["php", {"en": "PHP"}, [{"value": "8"}]]],
    "warnings": [{"when": [], "message": null}],
    "sections": [
      ["s", null, "", "", {"kind": "env", "file": ".env"}],
      {"id": "r", "source": ["files", ["routes/*.php"]], "distinct": true},
      {"id": "m", "source": {"regex": "x", "include": ["*"], "kind": "matches", "name": null}},
      {"id": "j", "source": {"kind": "json", "file": "composer.json",
        "entries": [{"pointer": "/require", "name": "{key}", "fields": {"v": {"from": "value"}, "v": {"fact": "php"}}},
                    ["/require-dev", "dev", {"path": "name"}]]}}
    ]})");
  ASSERT_TRUE(profile) << profile.error();
  // An ordered_json object keeps the order of insertion, so the sorted members show the reader's
  // own ordering. The later of the two "a" members wins.
  EXPECT_EQ(profile->name.dump(), R"({"a":2,"en":"P"})");
  EXPECT_TRUE(profile->generic);
  EXPECT_EQ(profile->detect.files, std::vector<std::string>{"artisan"});
  ASSERT_EQ(profile->detect.any.size(), 1u);
  EXPECT_EQ(profile->detect.any[0].files, std::vector<std::string>{"x.json"});
  ASSERT_EQ(profile->version.size(), 3u);
  // "env" takes one text or a list of texts; both arrive as a list, here with one element.
  EXPECT_EQ(profile->version[0].env, std::vector<std::string>{"APP_VERSION"});
  EXPECT_EQ(profile->version[1].env, std::vector<std::string>{"V"});
  // A JSON null counts as no value, which keeps the rule that a ValueRule's value is never null.
  EXPECT_FALSE(profile->version[2].value);
  EXPECT_EQ(profile->version[2].lock->lists,
            (std::vector<std::string>{"/packages", "/packages-dev"}));
  EXPECT_FALSE(profile->facts[0].hidden);
  EXPECT_EQ(profile->warnings[0].level, "warning");
  EXPECT_TRUE(profile->warnings[0].message.is_null());
  ASSERT_EQ(profile->sections.size(), 4u);
  const auto& env = std::get<EnvSource>(profile->sections[0].source);
  EXPECT_EQ(env.file, ".env");
  EXPECT_TRUE(profile->sections[0].name.is_null());
  const auto& files = std::get<FilesSource>(profile->sections[1].source);
  EXPECT_TRUE(files.read);
  EXPECT_TRUE(profile->sections[1].distinct);
  // The kind is the third member of this source, after regex and include, and still selects the
  // record.
  const auto& matches = std::get<MatchesSource>(profile->sections[2].source);
  EXPECT_FALSE(matches.name);
  const auto& json = std::get<JsonSource>(profile->sections[3].source);
  EXPECT_EQ(json.file, std::vector<std::string>{"composer.json"});
  ASSERT_EQ(json.entries.size(), 2u);
  // A text as name stays a template in the variant, while the object in the second entry becomes a
  // FieldRule; std::get throws if the reader picked the other form.
  EXPECT_EQ(std::get<std::string>(*json.entries[0].name), "{key}");
  EXPECT_TRUE(json.entries[0].fields.at("v").fact);  // the later rule of a repeated name
  EXPECT_EQ(json.entries[1].tag, "dev");
  EXPECT_EQ(std::get<FieldRule>(*json.entries[1].name).path, "name");
}

TEST(ProfileReader, KeysMatchAfterUnescaping) {
  auto profile = read_profile(R"({"\u0069d": "x\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->id, "x\u00e9\U0001F600");
}

}  // namespace
}  // namespace uvo
