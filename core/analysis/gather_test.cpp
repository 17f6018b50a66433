/*
 * Tests the plan built from profile JSON, the local walk over temporary folders, and the remote
 * scripts, which a local /bin/sh runs here in place of a server. Most tests go through plan_of,
 * which reads the profile and then plans it. The remote ones chain listing script, parse_listing,
 * remote_read_scripts and parse_file_dump as a caller would. Package detection and the splitting
 * of a path into its ancestor folders are covered as well.
 */
#include "core/analysis/gather.hpp"

#include <gtest/gtest.h>

#include "core/analysis/detect_project.hpp"
#include "core/analysis/profile_reader.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::TempDir;

// EXPECT is used because ASSERT cannot stand in a function that returns a value. A bad profile is
// therefore reported and the test goes on with empty rules.
Rules gather_profile(std::string_view text) {
  auto rules = read_profile(text);
  EXPECT_TRUE(rules) << rules.error();
  return rules ? std::move(*rules) : Rules{};
}

// Expects planning to succeed; a test of a failing plan has to call plan_gathering itself.
GatherPlan plan_of(std::string_view text) {
  auto plan = plan_gathering(gather_profile(text));
  EXPECT_TRUE(plan) << plan.error().message;
  return plan ? std::move(*plan) : GatherPlan{};
}

// The script run by a real POSIX shell in `folder`, as the server would.
std::string run_sh(const std::string& script) {
  return testing_support::program_output({"/bin/sh", "-c", script});
}

TEST(GatherPlan, ScanRootsComeFromTheFirstGlobComponent) {
  struct Case {
    std::vector<std::string> include;
    std::vector<ScanRoot> roots;
  } cases[] = {
      {{"config/*.php"}, {{"config", 1}}},
      {{"app/*/Controllers/*.php"}, {{"app", 3}}},
      {{"**/*.blade.php"}, {{".", 12}}},
      {{"routes/**"}, {{"routes", 12}}},
      {{"src/Models/*.php", "src/**"}, {{"src", 12}}},
      {{"src/Models/*.php", "**/*.php"}, {{"src/Models", 1}, {".", 12}}},
      {{"app/a/*.php", "app/*.php"}, {{"app/a", 1}, {"app", 1}}},
      {{"app/*.php", "app/*/x.php"}, {{"app", 2}}},
  };
  for (const auto& c : cases) {
    std::string include;
    for (const auto& p : c.include) include += (include.empty() ? "\"" : ",\"") + p + "\"";
    auto plan = plan_of(R"({"id":"p","sections":[{"id":"s","source":{"kind":"files","include":[)" +
                        include + "]}}]}");
    // The comparison includes the order: roots stand in the order in which the patterns first name
    // them.
    EXPECT_EQ(plan.roots, c.roots) << include;
  }
}

TEST(GatherPlan, LiteralsAreEnvPlusEveryNamedFileAndAreAllRead) {
  auto plan = plan_of(R"({"id":"p","detect":{"files":["artisan","*.json"]},
    "version":[{"lock":{"file":"composer.lock","name":"x"}}],
    "facts":[{"id":"f","from":[{"exists":"public/index.php"},{"json":{"file":"composer.json","pointer":"/a"}}]}],
    "sections":[{"id":"e","source":{"kind":"env","file":".env.local","example":".env.example"}},
                {"id":"l","source":{"kind":"files","include":["notes/*.txt"],"read":false}}]})");
  EXPECT_EQ(plan.literals, (std::vector<std::string>{".env", ".env.example", ".env.local", "artisan",
                                                     "composer.json", "composer.lock",
                                                     "public/index.php"}));
  for (const auto& literal : plan.literals) EXPECT_TRUE(plan.read_set.matches(literal)) << literal;
  EXPECT_FALSE(plan.read_set.matches("notes/a.txt"));
  EXPECT_FALSE(plan.read_set.matches("x.json"));  // detection lists it, never reads it
}

TEST(GatherPlan, BadReadGlobFailsAsRules) {
  // The profile reader accepts the unclosed bracket; the error comes only when the read globs are
  // compiled. A matches source puts its includes among the read patterns, which is how the bad
  // glob gets there.
  auto rules = gather_profile(R"({"id":"p","sections":[{"id":"s","source":{"kind":"matches","include":["app/[x"],"regex":"a"}}]})");
  auto plan = plan_gathering(rules);
  ASSERT_FALSE(plan);
  EXPECT_STREQ(plan.error().rudi, "analysis.rules");
  EXPECT_EQ(plan.error().detail, plan.error().message);
}

TEST(GatherLocal, ListsEveryFileBelowARootButReadsOnlyMatches) {
  TempDir dir;
  dir.write("app/Models/User.php", "<?php class User {}");
  dir.write("app/Models/Post.php", "<?php class Post {}");
  dir.write("app/Models/notes.txt", "x");
  dir.write("app/Models/vendor/Deep.php", "<?php");
  dir.write(".env", "A=1\n");
  // Three files probe the limits: exact.php is at the limit and is read, over.php is one byte
  // above it and is only listed, and big.json has that same size but is read because it is a
  // literal.
  dir.write("big.json", std::string(kGatherReadLimit + 1, ' '));
  dir.write("app/Models/exact.php", std::string(kGatherReadLimit, 'x'));
  dir.write("app/Models/over.php", std::string(kGatherReadLimit + 1, 'x'));
  std::filesystem::create_symlink("/etc/passwd", dir / "app/Models/link.php");
  auto plan = plan_of(R"({"id":"p","detect":{"files":["big.json"]},
    "sections":[{"id":"m","source":{"kind":"files","include":["app/Models/*.php"]}}]})");
  auto got = gather_local_files(dir.path(), plan);
  std::vector<std::string> paths;
  // "+" marks a file with content, "-" one that is only listed. link.php is absent because the
  // walk skips links, and vendor/Deep.php lies deeper than the single level this root covers.
  for (const auto& [p, c] : got.files) paths.push_back(p + (c ? "+" : "-"));
  EXPECT_EQ(paths, (std::vector<std::string>{".env+", "app/Models/Post.php+", "app/Models/User.php+",
                                             "app/Models/exact.php+", "app/Models/notes.txt-",
                                             "app/Models/over.php-", "big.json+"}));
  EXPECT_FALSE(got.truncated);
  EXPECT_TRUE(gather_local_files(dir / "missing", plan).files.empty());
}

// One package's bad content glob fails only that package's rule entry, locally as remotely.
TEST(DetectLocal, ABadReadGlobFailsOnlyItsOwnEntry) {
  TempDir dir;
  dir.write("artisan", "");
  dir.write("notes/a.txt", "hello");
  auto package = [](std::string id, std::string detect) {
    return LoadedAnalyzer{id, gather_profile(R"({"id":")" + id + R"(","detect":)" + detect + "}")};
  };
  // "bad" needs its file and its regex, so the broken glob rules it out although artisan exists.
  // "either" has a second alternative that works, and the last two do not use the glob at all.
  std::vector<LoadedAnalyzer> packages{
      package("bad", R"({"files":["artisan"],"regex":[{"file":"app/[x","regex":"a"}]})"),
      package("either", R"({"any":[{"regex":[{"file":"app/[x","regex":"a"}]},{"files":["artisan"]}]})"),
      package("files", R"({"files":["artisan"]})"),
      package("content", R"({"files":["artisan"],"regex":[{"file":"notes/*.txt","regex":"hel+o"}]})"),
  };
  std::string root = dir.path().string();
  // Matches come in the order of the packages.
  EXPECT_EQ(detect_local(root, packages),
            (std::vector<DetectMatch>{{root, "either"}, {root, "files"}, {root, "content"}}));
  // The plan for all packages together has to build in spite of the broken glob in two of them.
  ASSERT_TRUE(detect_plan(packages));
}

TEST(GatherLocal, StopsAtTheFileLimit) {
  TempDir dir;
  // Writes 20,005 files, five more than the limit.
  for (size_t k = 0; k < kGatherFileLimit + 5; ++k) dir.write("f/" + std::to_string(k), "");
  auto plan = plan_of(R"({"id":"p","sections":[{"id":"m","source":{"kind":"files","include":["f/*"],"read":false}}]})");
  auto got = gather_local_files(dir.path(), plan);
  EXPECT_EQ(got.files.size(), kGatherFileLimit);
  EXPECT_TRUE(got.truncated);
  // The server's listing lets one line more through, so the overflow shows there too.
  bool truncated = false;
  auto listed = parse_listing(run_sh(remote_listing_script(dir.path().string(), plan)), truncated);
  EXPECT_EQ(listed.size(), kGatherFileLimit);
  EXPECT_TRUE(truncated);
  // Leaves exactly 20,000 files, the edge where the listing is full but nothing was left out, so
  // `truncated` has to go back to false.
  for (int k = 0; k < 5; ++k) std::filesystem::remove(dir / ("f/" + std::to_string(k)));
  listed = parse_listing(run_sh(remote_listing_script(dir.path().string(), plan)), truncated);
  EXPECT_EQ(listed.size(), kGatherFileLimit);
  EXPECT_FALSE(truncated);
}

TEST(FileDump, RecordsUntilTheFirstMalformedOne) {
  // "\x01" is kept apart from the size because a hex escape takes in every hex digit that follows:
  // "\x015" would be read as one character. The same goes for "\xBD" before "ab".
  struct Case {
    std::string dump;
    std::vector<std::string> entries;
    std::optional<std::string> cut;
  } cases[] = {
      {"\x01" "5 a.txt\nhello\x01" "3 ./b.txt\nabc", {"a.txt=hello", "b.txt=abc"}, std::nullopt},
      {"\x01" "5 a.txt\nhello\x01" "1x c\nz", {"a.txt=hello"}, std::nullopt},
      {"\x01" "5 a.txt\nhello\x01" "3 c", {"a.txt=hello"}, std::nullopt},
      {"\x01" "+2 a\nhi\x01" "9 b\nshort", {"a=hi", "b=short"}, "b"},
      {"\x01" "99999999999999999999 a\nx", {}, std::nullopt},
      {"junk\x01" "1 a\nx", {}, std::nullopt},
      {"\x01" "4 it's\n\xff\xfe" "ab", {"it's=\xEF\xBF\xBD\xEF\xBF\xBD" "ab"}, std::nullopt},
  };
  // A size with trailing letters, a header without its line break, a size too large for 64 bits
  // and text before the first marker each end the parsing, and the records before them stay. A
  // size of 9 with 5 bytes left yields "short" and reports "b" as cut. Sizes count raw bytes: the
  // 4 in the last case covers two invalid bytes, each replaced in the text, plus "ab".
  for (const auto& c : cases) {
    ProjectFiles files;
    // Must be new for each case, since parse_file_dump leaves it alone when no record is cut.
    std::optional<std::string> cut;
    parse_file_dump(c.dump, files, &cut);
    std::vector<std::string> got;
    for (const auto& [p, t] : files) got.push_back(p + "=" + t.value_or("?"));
    EXPECT_EQ(got, c.entries) << c.dump;
    EXPECT_EQ(cut, c.cut) << c.dump;
  }
}

TEST(FileListing, DropsDotSlashAndEmptyLinesAndCapsTheCount) {
  // Starts as true to show that parse_listing also clears the flag. "./" becomes empty once its
  // prefix is dropped and is then refused.
  bool truncated = true;
  EXPECT_EQ(parse_listing("./composer.json\r\n./\n\nroutes/web.php\n", truncated),
            (std::vector<std::string>{"composer.json", "routes/web.php"}));
  EXPECT_FALSE(truncated);
  std::string many;
  // The <= makes one line more than the limit, the smallest overflow.
  for (size_t k = 0; k <= kGatherFileLimit; ++k) many += std::to_string(k) + "\n";
  EXPECT_EQ(parse_listing(many, truncated).size(), kGatherFileLimit);
  EXPECT_TRUE(truncated);
}

// The remote scripts themselves, run by a real shell: quoting, names starting with "-", a root
// holding a quote, files that change size, the missing folder.
TEST(RemoteScripts, ListAndReadAnyNameSafely) {
  TempDir dir;
  std::string root = (dir / "it's a -project").string();
  dir.write("it's a -project/-n.php", "<?php minus");
  dir.write("it's a -project/composer.json", "{}");
  dir.write("it's a -project/-app/x.php", "<?php x");
  dir.write("it's a -project/-app/vendor/y.php", "<?php y");
  // If a script let the shell expand this name, a file called "pwned" would appear in the root,
  // which the check near the end looks for.
  dir.write("it's a -project/$(touch pwned).php", "<?php q");
  // Names with line breaks would read as other paths: they are not listed.
  dir.write("it's a -project/a.php\ncomposer.json\nb.php", "<?php n");
  dir.write("it's a -project/dir\n-n.php/c.php", "<?php d");
  // "-missing" names no file here, so the literal loop has to pass over it without taking it for
  // an option of test.
  auto plan = plan_of(R"({"id":"p","detect":{"files":["composer.json","-missing"]},"sections":[
    {"id":"a","source":{"kind":"matches","include":["*.php"],"regex":"x"}},
    {"id":"b","source":{"kind":"matches","include":["-app/*.php"],"regex":"x"}}]})");
  bool truncated = false;
  auto listed = parse_listing(run_sh(remote_listing_script(root, plan)), truncated);
  std::sort(listed.begin(), listed.end());
  // composer.json is printed twice, by the literal loop and by the find over ".", and
  // parse_listing keeps both.
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());  // the gathering's step too
  EXPECT_EQ(listed, (std::vector<std::string>{"$(touch pwned).php", "-app/x.php", "-n.php", "composer.json"}));
  ProjectFiles files;
  for (const auto& script : remote_read_scripts(root, plan, listed)) parse_file_dump(run_sh(script), files);
  EXPECT_EQ(files["-n.php"], "<?php minus");
  EXPECT_EQ(files["-app/x.php"], "<?php x");
  EXPECT_EQ(files["composer.json"], "{}");
  EXPECT_EQ(files["$(touch pwned).php"], "<?php q");
  EXPECT_FALSE(std::filesystem::exists(dir / "it's a -project/pwned"));
  // 3 is the status the script gives when its cd fails.
  EXPECT_EQ(testing_support::run_program({"/bin/sh", "-c", remote_listing_script((dir / "nope").string(), plan)}), 3);
}

// Profile paths that are absolute or step up with ".." name nothing of the project: the plan
// drops them, so neither the local walk nor a remote script reads outside the root, and a listing
// line outside the root is not taken either.
TEST(RemoteScripts, ProfilePathsOutsideTheRootReadNothing) {
  TempDir dir;
  dir.write("outside.txt", "secret");
  dir.write("outside/a.php", "secret");
  dir.write("p/composer.json", "{}");
  dir.write("p/app/a.php", "<?php in");
  const std::string root = (dir / "p").string();
  const std::string outside = (dir / "outside.txt").string();
  // Tries three ways out: a leading "..", an absolute path, and "app/../../outside", which begins
  // inside the root and leaves it further on.
  auto plan = plan_of(R"({"id":"p","detect":{"files":["composer.json","../outside.txt",")" + outside + R"("]},
    "sections":[{"id":"a","source":{"kind":"matches","include":["app/*.php","../outside/*.php","app/../../outside/*.php",")" +
                      (dir / "outside").string() + R"(/*.php"],"regex":"x"}}]})");
  // ".env" is planned although no such file exists here; a plan says what to look for, not what is
  // there.
  EXPECT_EQ(plan.literals, (std::vector<std::string>{".env", "composer.json"}));
  EXPECT_EQ(plan.roots, (std::vector<ScanRoot>{{"app", 1}}));

  bool truncated = false;
  // No repeats need removing this time: the only root is "app", so composer.json comes from the
  // literal loop alone.
  auto listed = parse_listing(run_sh(remote_listing_script(root, plan)), truncated);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"app/a.php", "composer.json"}));
  // Lines a listing should never print are dropped as well.
  auto forged = parse_listing("../outside.txt\n" + outside + "\napp/../../outside.txt\napp/a.php\n", truncated);
  EXPECT_EQ(forged, (std::vector<std::string>{"app/a.php"}));
  // Added behind parse_listing's back to test the next step by itself: the path does not match the
  // read set, so no script asks for it.
  forged.push_back("../outside.txt");
  ProjectFiles files;
  for (const auto& script : remote_read_scripts(root, plan, forged)) parse_file_dump(run_sh(script), files);
  EXPECT_EQ(files, (ProjectFiles{{"app/a.php", "<?php in"}}));

  auto local = gather_local_files(root, plan);
  // composer.json is here but not in the remote result above, because the forged listing did not
  // name it.
  EXPECT_EQ(local.files, (ProjectFiles{{"app/a.php", "<?php in"}, {"composer.json", "{}"}}));
}

// Only "/" separates: a backslash or a colon belongs to the name it is in.
TEST(DetectCandidates, AncestorFoldersSplitAtSlashOnly) {
  // Folders run from the path itself upwards. Trailing slashes are dropped, while a trailing
  // backslash stays part of the name. The list ends after seven folders, so the eight-level path
  // stops at "/a/b" and never reaches "/".
  struct Case {
    const char* path;
    std::vector<std::string> folders;
  } cases[] = {
      {"/srv/www/app", {"/srv/www/app", "/srv/www", "/srv", "/"}},
      {"/srv/www/app//", {"/srv/www/app", "/srv/www", "/srv", "/"}},
      {"/srv/a\\b\\", {"/srv/a\\b\\", "/srv", "/"}},
      {"/srv/back\\slash/app", {"/srv/back\\slash/app", "/srv/back\\slash", "/srv", "/"}},
      {"/srv/c:/app", {"/srv/c:/app", "/srv/c:", "/srv", "/"}},
      {"/", {"/"}},
      {"/a/b/c/d/e/f/g/h", {"/a/b/c/d/e/f/g/h", "/a/b/c/d/e/f/g", "/a/b/c/d/e/f", "/a/b/c/d/e", "/a/b/c/d",
                            "/a/b/c", "/a/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ancestor_folders(c.path), c.folders) << c.path;
}

TEST(RemoteScripts, ReadBatchesStayNearTheirSize) {
  GatherPlan plan = plan_of(R"({"id":"p","sections":[{"id":"a","source":{"kind":"matches","include":["*.php"],"regex":"x"}}]})");
  std::vector<std::string> listed;
  // Names of 45 to 48 characters, about 143,000 bytes in all, which have to be spread over three
  // scripts. The files need not exist, as the scripts are only built and not run.
  for (int k = 0; k < 3000; ++k) listed.push_back(std::string(40, 'a') + std::to_string(k) + ".php");
  auto scripts = remote_read_scripts("/r", plan, listed);
  EXPECT_EQ(scripts.size(), 3u);
  // The extra 1024 bytes leave room for script text beyond the batch size.
  for (const auto& s : scripts) EXPECT_LT(s.size(), scan::kReadBatchBytes + 1024);
}

}  // namespace
}  // namespace uvo
