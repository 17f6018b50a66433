/*
 * Checks the filter and pattern functions on in-memory values, without touching the disk. The
 * first two tests cover compiling, matching and reading the project's filters; the other two cover
 * flattening a Detect rule into patterns and building a convention set's globs.
 */
#include "core/tree/path_filter.hpp"

#include <gtest/gtest.h>

#include "core/json/read.hpp"

namespace uvo {
namespace {

TEST(PathFilter, ExcludesByNameAndKind) {
  PathFilter filter = PathFilter::from(
      {{"node_modules", ".git", "**/vendor", "src/*.php", "["}, {"*.min.js", "build/app.js", "["},
       false, true});
  struct Case {
    const char* name;
    bool is_dir;
    bool excluded;
  } cases[] = {
      {"node_modules", true, true},   {"node_modules", false, false},
      {"Node_Modules", true, false},  {".git", true, true},
      {"vendor", true, true},         {"a.php", true, false},
      {"c.min.js", false, true},      {"x.min.js", true, false},
      {"app.js", false, false},       {"src", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_filter_excludes(filter, c.name, c.is_dir), c.excluded) << c.name;
  EXPECT_TRUE(filter.use_gitignore);
  EXPECT_FALSE(filter.show_hidden);
  // Default filters hold no patterns, so nothing is excluded.
  EXPECT_FALSE(path_filter_excludes(PathFilter::from({}), "anything", true));
}

// The unknown key "x" is tolerated, but a missing field is an error that names it: there is no
// silent default.
TEST(PathFilter, ReadsAllFourFieldsStrictly) {
  auto ok = ProjectFilters::read(Json::parse(
      R"({"folderExcludes":["a"],"fileExcludes":[],"showHidden":true,"useGitignore":false,"x":1})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->folder_excludes, std::vector<std::string>{"a"});
  EXPECT_TRUE(ok->show_hidden);
  auto missing = ProjectFilters::read(
      Json::parse(R"({"folderExcludes":[],"fileExcludes":[],"showHidden":true})"));
  EXPECT_EQ(missing.error(), "missing field `useGitignore`");
}

TEST(PathPatterns, DetectRulesSplitIntoLiteralsAndGlobs) {
  Detect rule;
  // composer.json appears twice on purpose: detect_path_patterns must keep both, and
  // literal_path_patterns must give it once.
  rule.files = {"composer.json", "app/*.php", "composer.json", "config/{app,db}.php"};
  rule.regex = {{"app/*.php", "class"}};
  Detect alt;
  alt.json = {{"package.json", "/name", std::nullopt}};
  rule.any = {alt};
  rule.unless = std::make_shared<Detect>();
  rule.unless->files = {"artisan"};

  auto all = detect_path_patterns(rule);
  // Four from files, one from regex, one from the nested json and one from unless make seven. The
  // indexes below pin that order: 4 is the regex entry, 5 the nested one, 6 the unless one.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[4], (PathPattern{"app/*.php", true}));
  EXPECT_EQ(all[5], (PathPattern{"package.json", true}));
  EXPECT_EQ(all[6], (PathPattern{"artisan", false}));

  EXPECT_EQ(literal_path_patterns(rule),
            (std::vector<std::string>{"artisan", "composer.json", "package.json"}));
  EXPECT_EQ(glob_path_patterns(rule),
            (std::vector<PathPattern>{{"app/*.php", true}, {"config/{app,db}.php", false}}));

  std::vector<std::string> literals, globs, content;
  // A literal goes to literals alone even when it needs content, so content ends up holding just
  // "x?".
  route_path_pattern("a.json", true, literals, globs, content);
  route_path_pattern("*.php", false, literals, globs, content);
  route_path_pattern("x?", true, literals, globs, content);
  EXPECT_EQ(literals, std::vector<std::string>{"a.json"});
  EXPECT_EQ(globs, (std::vector<std::string>{"*.php", "x?"}));
  EXPECT_EQ(content, std::vector<std::string>{"x?"});
}

TEST(PathPatterns, BuildPathGlobs) {
  // No patterns gives a successful result holding no set, which callers must tell apart from an
  // error.
  EXPECT_FALSE(build_path_globs({}).value().has_value());
  auto set = build_path_globs({"app\\Models\\User.php", "/abs/*.php", ""});
  ASSERT_TRUE(set.has_value() && set->has_value());
  EXPECT_TRUE((*set)->matches("x/app/Models/User.php"));
  EXPECT_TRUE((*set)->matches("app/Models/User.php"));
  EXPECT_TRUE((*set)->matches("/abs/a.php"));
  EXPECT_FALSE((*set)->matches("abs/a.php"));
  auto bad = build_path_globs({"ok.php", "a[b"});
  ASSERT_FALSE(bad.has_value());
  // Just the start of the message is compared: the rewritten pattern is fixed here, the wording of
  // the compile error is not.
  EXPECT_TRUE(bad.error().starts_with("**/a[b: ")) << bad.error();
}

}  // namespace
}  // namespace uvo
