/*
 * Checks reading, preparing, merging and component naming on small inline documents and on the two
 * built-in sets. Most cases go through the public functions in their working order, `read_profile`
 * and then `prepare_conventions`, which the `prepared` helper joins for documents expected to be
 * valid. Malformed documents must fail in the first step and invalid file patterns in the second.
 */
#include "core/php/conventions.hpp"

#include <gtest/gtest.h>

namespace uvo::php {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile here.
// After a failure it gives an empty set, so callers should check a list's size before indexing it.
Conventions prepared(std::string_view text) {
  auto profile = read_profile(text);
  EXPECT_TRUE(profile.has_value()) << (profile ? "" : profile.error());
  if (!profile) return {};
  auto c = prepare_conventions(std::move(profile->conventions));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? std::move(*c) : Conventions{};
}

// Each name is given in a form that preparation has to change, or has to leave alone, so that a
// skipped step shows. The unknown keys "unknown" and "other" must be passed over.
TEST(PhpConventions, ReadsAndPreparesADocument) {
  const Conventions c = prepared(R"({
    // a comment, and trailing commas
    "language": "php",
    "unknown": {"deep": [1, 2, {"x": null}]},
    "conventions": {
      "relativeClasses": [{"files": ["routes/**"], "namespace": "\\App\\Http\\", "suffix": null, "member": true,},],
      "routeGroups": [{"call": "Controller", "verbs": ["GET"]}],
      "methodLists": [{"calls": ["Only"], "chain": "MiddleWare"}],
      "relations": {"calls": ["whereHas"], "ancestors": ["Eloquent\\Model"]},
      "components": [{"prefix": "X-", "namespaces": ["\\App\\View\\"], "directive": "@LiveWire"}],
      "classCalls": [{"function": "App", "method": null, "namespace": "\\\\App\\Models\\", "returns": true, "other": 5}],
      "routePaths": [{"files": []}]
    }
  })");
  ASSERT_EQ(c.relative_classes.size(), 1u);
  EXPECT_EQ(c.relative_classes[0].ns, "App\\Http");
  EXPECT_FALSE(c.relative_classes[0].suffix);
  EXPECT_TRUE(c.relative_classes[0].member);
  ASSERT_TRUE(c.relative_classes[0].file_globs);
  EXPECT_TRUE(c.relative_classes[0].file_globs->matches("/p/routes/web.php"));
  EXPECT_EQ(c.route_groups[0].call, "controller");
  EXPECT_EQ(c.route_groups[0].verbs, std::vector<std::string>{"get"});
  EXPECT_EQ(c.method_lists[0].calls, std::vector<std::string>{"only"});
  EXPECT_EQ(c.method_lists[0].chain, "middleware");
  ASSERT_TRUE(c.relations);
  EXPECT_EQ(c.relations->calls, std::vector<std::string>{"wherehas"});
  EXPECT_EQ(c.relations->ancestors, std::vector<std::string>{"eloquent\\model"});
  // The one name here that keeps its capital, while the directive of the same entry is lowered.
  EXPECT_EQ(c.components[0].prefix, "X-");
  EXPECT_EQ(c.components[0].namespaces, std::vector<std::string>{"App\\View"});
  EXPECT_EQ(c.components[0].directive, "@livewire");
  EXPECT_EQ(c.class_calls[0].function, "app");
  EXPECT_FALSE(c.class_calls[0].method);
  // The document's value starts with two backslashes and ends with one; all three go.
  EXPECT_EQ(c.class_calls[0].ns, "App\\Models");
  EXPECT_TRUE(c.class_calls[0].returns);
  // An empty file list leaves the globs absent instead of compiling a set that matches nothing.
  EXPECT_FALSE(c.route_paths[0].file_globs);
}

TEST(PhpConventions, AMinimalDocumentHasEmptyLists) {
  auto profile = read_profile(R"({"language": "php"})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->language, "php");
  const Conventions& c = profile->conventions;
  EXPECT_TRUE(c.relative_classes.empty() && c.route_groups.empty() && c.method_lists.empty() &&
              c.components.empty() && c.class_calls.empty() && c.route_paths.empty());
  EXPECT_FALSE(c.relations);
  // Null is accepted for relations only; the next test has it refused for "relativeClasses".
  EXPECT_TRUE(read_profile(R"({"conventions": {"relations": null}})"));
}

// Covers repeated keys at the top and deep inside, wrong types at each level, null where a value
// is needed, text after the document and empty input.
TEST(PhpConventions, RefusesMalformedDocuments) {
  const char* bad[] = {
      R"({"language": "php", "language": "php"})",
      R"({"conventions": {"relativeClasses": [{"namespace": "A", "namespace": "B"}]}})",
      R"({"conventions": {"relativeClasses": null}})",
      R"({"conventions": {"relativeClasses": [{"namespace": 5}]}})",
      R"({"conventions": {"relativeClasses": [{"member": "yes"}]}})",
      R"({"conventions": {"relativeClasses": [{"member": null}]}})",
      R"({"conventions": {"routeGroups": [{"verbs": ["get", 1]}]}})",
      R"({"conventions": {"components": "x-"}})",
      R"({"conventions": []})",
      R"({"language": 1})",
      R"({"language": "php"} trailing)",
      R"([1, 2])",
      "not json",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(read_profile(text)) << text;
  // 100000 open brackets: nesting this deep must come back as an ordinary failure and not exhaust
  // the stack.
  std::string deep(100000, '[');
  EXPECT_FALSE(read_profile(deep));
}

// The bracket in the pattern is never closed. Reading still succeeds, since patterns are plain
// strings until preparation compiles them.
TEST(PhpConventions, AnInvalidPatternFailsThePreparation) {
  auto profile = read_profile(R"({"conventions": {"routePaths": [{"files": ["routes/[a"]}]}})");
  ASSERT_TRUE(profile);
  EXPECT_FALSE(prepare_conventions(std::move(profile->conventions)));
}

TEST(PhpConventions, BuiltInSetsAreReadLikeAnyOther) {
  ASSERT_EQ(builtin_convention_sets().size(), 2u);
  // Guards the embedded texts, whose mistakes would otherwise show only as a null result at run
  // time.
  for (const auto& set : builtin_convention_sets()) {
    auto profile = read_profile(set.text);
    ASSERT_TRUE(profile) << set.id;
    EXPECT_EQ(profile->language, "php");
    EXPECT_TRUE(prepare_conventions(std::move(profile->conventions))) << set.id;
  }
  auto laravel = builtin_conventions("uvo-laravel");
  ASSERT_TRUE(laravel);
  ASSERT_TRUE(laravel->relations);
  // These counts follow the embedded documents and have to be changed along with them.
  EXPECT_EQ(laravel->relations->calls.size(), 16u);
  EXPECT_EQ(laravel->relations->calls[2], "loadmissing");
  EXPECT_EQ(laravel->components[1].directive, "@livewire");
  EXPECT_EQ(laravel->relative_classes[1].suffix, "Controller");
  auto ci = builtin_conventions("uvo-codeigniter");
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->class_calls.size(), 4u);
  EXPECT_EQ(ci->class_calls[0].ns, "App\\Models");
  EXPECT_FALSE(builtin_conventions("other"));
}

TEST(PhpConventions, MergingAppendsAndKeepsTheFirstRelations) {
  // `{}` gives relations that are present but empty, which is enough to keep Laravel's out.
  Conventions target = prepared(R"({"conventions": {"relations": {}, "components": [{"prefix": "x-"}]}})");
  const Conventions source = *builtin_conventions("uvo-laravel");
  merge_conventions(target, source);
  ASSERT_TRUE(target.relations);
  EXPECT_TRUE(target.relations->calls.empty());
  // One entry of the target and Laravel's two; the target's own stays first, recognised by its
  // empty namespaces.
  ASSERT_EQ(target.components.size(), 3u);
  EXPECT_TRUE(target.components[0].namespaces.empty());
  EXPECT_EQ(target.relative_classes.size(), 2u);
  // The compiled globs arrive with the merged entry, with no second preparation.
  EXPECT_TRUE(target.relative_classes[0].file_globs);
  Conventions empty;
  merge_conventions(empty, source);
  ASSERT_TRUE(empty.relations);
  EXPECT_EQ(empty.relations->calls.size(), 16u);
}

TEST(PhpConventions, ComponentClassNames) {
  const auto laravel = builtin_conventions("uvo-laravel");
  // A reference into the shared set, valid as long as `laravel` is held.
  const auto& components = laravel->components;
  // Names with no result: a bare prefix, one with `::`, one without a known prefix and one whose
  // prefix differs in case. The last two rows need Unicode upper case: "é" stays two bytes, and
  // "ß" grows to "SS".
  const struct {
    const char* name;
    std::vector<std::string> classes;
  } cases[] = {
      {"x-alert", {"App\\View\\Components\\Alert"}},
      {"x-user-card", {"App\\View\\Components\\UserCard"}},
      {"x-forms.text_input", {"App\\View\\Components\\Forms\\TextInput"}},
      {"livewire:counter", {"App\\Livewire\\Counter", "App\\Http\\Livewire\\Counter"}},
      {"x-", {}},
      {"x-mail::message", {}},
      {"alert", {}},
      {"X-alert", {}},
      {"x-a..b", {"App\\View\\Components\\A\\\\B"}},
      {"x--_card", {"App\\View\\Components\\Card"}},
      {"x-userCard", {"App\\View\\Components\\UserCard"}},
      {"x-\xc3\xa9t\xc3\xa9", {"App\\View\\Components\\\xc3\x89t\xc3\xa9"}},
      {"x-\xc3\x9f", {"App\\View\\Components\\SS"}},
  };
  for (const auto& c : cases) EXPECT_EQ(component_class_names(components, c.name), c.classes) << c.name;
  EXPECT_EQ(studly_piece(""), "");
  EXPECT_EQ(studly_piece("--"), "");
}

}  // namespace
}  // namespace uvo::php
