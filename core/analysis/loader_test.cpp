/*
 * Checks the loader and the project file reader against real files and symlinks in temporary
 * folders. Each test first builds its tree, then walks a table of inputs with their expected
 * results. failure_of and the "(refused)" and "(no content)" strings reduce every outcome to plain
 * text, so success and failure can be compared in the same way.
 */
#include "core/analysis/loader.hpp"

#include <gtest/gtest.h>

#include "core/analysis/project_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

struct Failure {
  std::string code, message;
};

// A loaded profile yields its id as the message, so a test that expects "good" also shows the
// error text if loading fails.
Failure failure_of(const Result<Rules>& r) {
  if (r) return {"(loaded)", r->id};
  return {r.error().rudi, r.error().message};
}

TEST(AnalysisLoader, LoadsAProfileOrSaysWhatIsWrong) {
  TempDir packages;
  packages.write("good/package.json", R"({"analyzer": "rules/profile.json"})");
  packages.write("good/rules/profile.json", R"({"id": "good", "name": {"en": "Good"}})");
  packages.write("broken/package.json", R"({"analyzer": "p.json"})");
  packages.write("broken/p.json", "{\n  \"id\": \"b\",\n  \"generic\": null\n}");
  packages.write("comments/package.json", R"({"analyzer": "p.json"})");
  // The first slash stands at column 12, where the parser wants a comma or a closing brace.
  packages.write("comments/p.json", "{\"id\": \"c\" // no comments in profiles\n}");
  packages.write("number/package.json", R"({"analyzer": 5})");
  packages.write("list/package.json", R"(["analyzer"])");
  packages.write("badjson/package.json", R"({"analyzer": )");
  packages.write("dots/package.json", R"({"analyzer": "../good/rules/profile.json"})");
  packages.write("absolute/package.json", R"({"analyzer": "/etc/hostname"})");
  packages.write("backslash/package.json", R"({"analyzer": "a\\b.json"})");
  packages.write("missing/package.json", R"({"analyzer": "none.json"})");
  packages.write("binary/package.json", R"({"analyzer": "p.json"})");
  // The byte 0xff occurs in no UTF-8 text, so this profile must fail before it is parsed.
  packages.write("binary/p.json", "{\"id\": \"\xff\"}");
  packages.write("outside/package.json", R"({"analyzer": "link.json"})");
  // The link's target is a valid profile below the same packages folder but in another package, so
  // only the check against the package's own folder can refuse it.
  fs::create_symlink(packages / "good/rules/profile.json", packages / "outside/link.json");

  EXPECT_EQ(failure_of(load_analyzer(packages.path(), "good")).message, "good");
  struct Case {
    std::string id, code, message;
  };
  const Case cases[] = {
      {"broken", "analysis.rules",
       "broken: invalid type: null, expected a boolean at line 3 column 17"},
      {"comments", "analysis.rules", "comments: expected `,` or `}` at line 1 column 12"},
      {"number", "analysis.package", "number has no analyzer"},
      {"list", "analysis.package", "list has no analyzer"},
      {"dots", "packages.invalid", "bad path in package: ../good/rules/profile.json"},
      {"absolute", "packages.invalid", "bad path in package: /etc/hostname"},
      {"backslash", "packages.invalid", "bad path in package: a\\b.json"},
      {"outside", "packages.invalid", "bad path in package: link.json"},
      {".hidden", "packages.invalid", "invalid package id: .hidden"},
      {"a/b", "packages.invalid", "invalid package id: a/b"},
  };
  for (const auto& c : cases) {
    auto f = failure_of(load_analyzer(packages.path(), c.id));
    EXPECT_EQ(f.code, c.code) << c.id;
    EXPECT_EQ(f.message, c.message) << c.id;
  }
  // A file that is absent, one that is not UTF-8 and a package without a folder share the code
  // "io"; only the code is compared here.
  EXPECT_EQ(failure_of(load_analyzer(packages.path(), "missing")).code, std::string("io"));
  EXPECT_EQ(failure_of(load_analyzer(packages.path(), "binary")).code, std::string("io"));
  EXPECT_EQ(failure_of(load_analyzer(packages.path(), "nothing")).code, std::string("io"));
  auto bad_manifest = load_analyzer(packages.path(), "badjson");
  // The assertion ends the test on an unexpected success, before error() is read from a result
  // that holds none.
  ASSERT_FALSE(bad_manifest);
  EXPECT_EQ(bad_manifest.error().rudi, std::string("analysis.package"));
  EXPECT_EQ(bad_manifest.error().detail, bad_manifest.error().message);
  auto rules_error = load_analyzer(packages.path(), "broken");
  EXPECT_EQ(rules_error.error().detail, rules_error.error().message);
}

TEST(ProjectFiles, ProfilePathsNeverLeaveTheProject) {
  TempDir outside;
  outside.write("secret.txt", "secret");
  TempDir project;
  project.write("app/a.txt", "inside");
  // 100 bytes exceed the limit of 50 passed below, so the path is accepted but comes back without
  // content.
  project.write("big.txt", std::string(100, 'x'));
  fs::create_symlink(outside / "secret.txt", project / "leak.txt");
  fs::create_symlink(outside.path(), project / "leakdir");
  // This link stays inside the project and must be followed, unlike the two above, which lead to
  // the other folder.
  fs::create_symlink(project / "app/a.txt", project / "alias.txt");
  fs::create_directories(project / "folder");

  struct Case {
    std::string path;
    std::string result;  // "(refused)", "(no content)" or the text
  };
  const Case cases[] = {
      {"app/a.txt", "inside"},
      {"alias.txt", "inside"},
      {"big.txt", "(no content)"},
      {"folder", "(no content)"},
      {"../" + outside.path().filename().string() + "/secret.txt", "(refused)"},
      {"app/../../x", "(refused)"},
      {(outside / "secret.txt").string(), "(refused)"},
      {"leak.txt", "(refused)"},
      {"leakdir/secret.txt", "(refused)"},
      {"missing.txt", "(refused)"},
  };
  for (const auto& c : cases) {
    auto read = read_project_file(project.path(), c.path, 50);
    std::string got = !read ? "(refused)" : !read->content ? "(no content)" : *read->content;
    EXPECT_EQ(got, c.result) << c.path;
  }
}

}  // namespace
}  // namespace uvo
