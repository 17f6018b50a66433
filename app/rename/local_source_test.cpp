#include "app/rename/local_source.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json/parse.hpp"
#include "core/php/rename.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::rename {
namespace {

using testing_support::TempDir;

LocalSource source_of(const TempDir& dir) {
  ProjectFilters f;
  f.folder_excludes = {"vendor", "node_modules", "storage", ".git"};
  return LocalSource({dir.path().string()}, PathFilter::from(f), {"*.php"}, false, false);
}

TEST(RenameLocalSource, CandidatesBySizeEncodingAndWholeWords) {
  TempDir dir;
  const std::string limit_filler(kSourceMaxBytes - 12, ' ');
  dir.write("a/plain.php", "<?php class USER {}\n");
  dir.write("a/partial.php", "<?php $users = new UserController;\n");
  dir.write("a/marked.php", "\xEF\xBB\xBF<?php User::x();\n");
  // "<?php User;" in UTF-16LE after its mark.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("<?php User;")) utf16 += std::string{c, '\0'};
  dir.write("a/wide.php", utf16);
  dir.write("a/at_limit.php", "<?php User;" + limit_filler + "\n");
  dir.write("vendor/lib.php", "<?php User;\n");
  dir.write("a/notes.txt", "User\n");
  auto source = source_of(dir);
  const std::string a = (dir.path() / "a").string();
  EXPECT_EQ(source.candidate_files({"user"}),
            (std::vector<std::string>{a + "/at_limit.php", a + "/marked.php", a + "/plain.php", a + "/wide.php"}));
  EXPECT_EQ(source.candidate_files({"", "UserController"}), std::vector<std::string>{a + "/partial.php"});
  EXPECT_EQ(source.walks(), 1u);
}

TEST(RenameLocalSource, TextsAreTheBytesTheScanMatched) {
  TempDir dir;
  dir.write("one.php", "<?php function alpha() {}\n");
  dir.write("long.php", "<?php alpha();" + std::string(kSourceMaxLine, ' ') + "\n");
  dir.write("nul.php", std::string("<?php alpha();\0", 15));
  auto source = source_of(dir);
  const std::string one = (dir / "one.php").string();
  ASSERT_EQ(source.candidate_files({"alpha"}).size(), 3u);
  // Changed after the scan: the planner parses what the scan found, within one request.
  dir.write("one.php", "<?php function beta() {}\n");
  EXPECT_EQ(source.read_text(one), "<?php function alpha() {}\n");
  EXPECT_EQ(source.candidate_files({"beta"}), std::vector<std::string>{});
  EXPECT_EQ(source.read_text((dir / "long.php").string()), std::nullopt);
  EXPECT_EQ(source.read_text((dir / "nul.php").string()), std::nullopt);
  // Files outside the listed ones are read from disk, as they are now.
  dir.write("later.php", "<?php gamma();\n");
  EXPECT_EQ(source.read_text((dir / "later.php").string()), "<?php gamma();\n");
  EXPECT_EQ(source.read_text((dir / "missing.php").string()), std::nullopt);
  // Other roots walk again and read the files afresh.
  source.set_roots({dir.path().string() + "/"});
  EXPECT_EQ(source.candidate_files({"beta"}).size(), 1u);
  EXPECT_EQ(source.walks(), 2u);
}

// The plan's JSON, made by a user who cannot read chmod 000 files: root reads them, so as root
// the plan is made in a child that has become "nobody".
std::string plan_json_as_reader(const php::RenameInput& input, const TempDir& dir) {
  auto plan = [&] {
    auto source = source_of(dir);
    return php::outcome_json(php::plan_php_rename(input, source));
  };
  if (::geteuid() != 0) return plan();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0
                          ? plan()
                          : "could not become nobody";
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A file or folder that could not be read may name the symbol: the plan names it and still
// plans the files it could read. A file too large or binary is left out on purpose.
TEST(RenameLocalPlan, UnreadableFilesAndFoldersAreNamed) {
  namespace fs = std::filesystem;
  TempDir dir;
  dir.write("User.php", "<?php\nclass User {}\n");
  dir.write("uses.php", "<?php\nnew User;\n");
  dir.write("locked.php", "<?php\nnew User;\n");
  dir.write("closed/inside.php", "<?php\nnew User;\n");
  dir.write("binary.php", std::string("<?php new User;\0", 16));
  dir.write("large.php", "<?php new User;" + std::string(kSourceMaxBytes, ' '));
  const fs::path locked = dir / "locked.php", closed = dir / "closed";
  for (const auto& [path, perms] : std::vector<std::pair<fs::path, fs::perms>>{
           {dir.path(), fs::perms(0755)}, {closed, fs::perms(0755)}, {dir / "User.php", fs::perms(0644)},
           {dir / "uses.php", fs::perms(0644)}, {dir / "binary.php", fs::perms(0644)},
           {dir / "large.php", fs::perms(0644)}, {locked, fs::perms::none}, {closed, fs::perms::none}})
    fs::permissions(path, perms);
  // Else the folder could not be removed by a user who is not root.
  struct Reopen {
    fs::path closed;
    ~Reopen() { fs::permissions(closed, fs::perms(0755)); }
  } reopen{closed};

  php::RenameInput input;
  input.path = (dir / "User.php").string();
  input.roots = {dir.path().string()};
  input.line = 2;
  input.col = 6;
  const std::string text = plan_json_as_reader(input, dir);
  auto json = parse_json_strict(text);
  ASSERT_TRUE(json) << text;
  ASSERT_EQ((*json)["outcome"], "found") << json->dump();
  EXPECT_EQ((*json)["unread"], Json::array({closed.string(), locked.string()}));
  std::vector<std::string> planned;
  for (const auto& f : (*json)["files"]) planned.push_back(f["path"]);
  EXPECT_EQ(planned, (std::vector<std::string>{(dir / "User.php").string(), (dir / "uses.php").string()}));
}

// The planner parses candidate files on up to 16 threads: the plans of several targets are the
// ones a single thread makes, on the framework copy the system ships when there is one.
TEST(RenameLocalPlan, ParallelParseGivesTheSerialPlan) {
  struct Target {
    std::string file, needle, word;  // the cursor on the word within the needle's first occurrence
  };
  std::string root = "/usr/share/php/Illuminate";
  std::vector<Target> targets{{"Support/Str.php", "function snake(", "snake"},
                              {"Database/Query/Builder.php", "$wheres = []", "wheres"},
                              {"Database/Eloquent/Model.php", "function getKeyName()", "getKeyName"},
                              {"Support/Fluent.php", "class Fluent", "Fluent"}};
  if (!std::filesystem::exists(root + "/Support/Str.php")) {
    root = (std::filesystem::path(testing_support::binary_dir()).parent_path() / "tests/fixtures/rename/laravel").string();
    targets = {{"app/Models/Invoice.php", "class Invoice", "Invoice"}, {"app/Models/Invoice.php", "function total", "total"}};
  }
  for (const auto& t : targets) {
    SCOPED_TRACE(t.file + ": " + t.needle);
    std::ifstream in(root + "/" + t.file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    size_t at = s.find(t.needle);
    ASSERT_NE(at, std::string::npos);
    at = s.find(t.word, at);
    php::RenameInput input;
    input.path = root + "/" + t.file;
    input.roots = {root};
    input.line = 1 + static_cast<uint32_t>(std::count(s.begin(), s.begin() + at, '\n'));
    input.col = static_cast<uint32_t>(at - (s.rfind('\n', at) + 1));
    std::string plans[2];
    size_t threads[2] = {1, 16};
    for (int i = 0; i < 2; ++i) {
      input.parse_threads = threads[i];
      ProjectFilters f;
      f.folder_excludes = {"vendor", "node_modules", "storage", ".git"};
      LocalSource source({root}, PathFilter::from(f), {"*.php"}, false, false);
      plans[i] = php::outcome_json(php::plan_php_rename(input, source));
    }
    EXPECT_TRUE(plans[0].starts_with(R"({"outcome":"found")")) << plans[0].substr(0, 200);
    EXPECT_GT(plans[0].size(), 1000u);
    EXPECT_EQ(plans[0], plans[1]);
  }
}

}  // namespace
}  // namespace uvo::rename
