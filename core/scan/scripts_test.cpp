#include "core/scan/scripts.hpp"

#include <gtest/gtest.h>

#include "core/scan/local_scan.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::scan {
namespace {

TEST(ScanScripts, GlobRootsAndFindPatterns) {
  struct Case {
    const char* glob;
    const char* base;
    uint32_t depth;
    const char* find;
  } cases[] = {
      {"app/Config/*.php", "app/Config", 1, "app/Config/*.php"},
      {"app/Config/Routes.php", "app/Config", 1, "app/Config/Routes.php"},
      {"**/*.php", ".", 5, "./*.php"},
      {"composer.json", ".", 1, "./composer.json"},
      {"*.{php,inc}", ".", 1, "./*.*"},
      {"routes/**/web.php", "routes", 5, "routes/*web.php"},
  };
  for (const auto& c : cases) {
    auto r = glob_root(c.glob);
    EXPECT_EQ(r.base, c.base) << c.glob;
    EXPECT_EQ(r.depth, c.depth) << c.glob;
    EXPECT_EQ(find_path_pattern(c.glob, r.base), c.find) << c.glob;
  }
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(quoted_command_line({"a b", ""}), "'a b' ''");
}

TEST(ScanScripts, ReadScriptDumpsThroughARealShell) {
  testing_support::TempDir dir;
  dir.write("p/artisan", "x");
  dir.write("p/config/app.php", "<?php return [];");
  dir.write("p/config/big.php", std::string(1'048'577, 'a'));
  dir.write("p/vendor/config/v.php", "no");
  ScanRequest req{{"artisan", "missing"}, {{"config/*.php", true}, {"**/*.php", false}}};
  std::string script = remote_read_files_script({(dir / "p/").string()}, req);
  auto dump = parse_file_dump(testing_support::program_output({"/bin/sh", "-c", script}));
  std::string p = (dir / "p").string();
  EXPECT_EQ(dump[p + "/artisan"], "x");
  EXPECT_EQ(dump[p + "/config/app.php"], "<?php return [];");
  EXPECT_EQ(dump[p + "/config/big.php"], "");  // over 1 MiB: listed only
  EXPECT_FALSE(dump.contains(p + "/vendor/config/v.php"));
  EXPECT_FALSE(dump.contains(p + "/missing"));
}

TEST(ScanScripts, BatchesAndDumpReading) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("src/file" + std::to_string(i) + ".php");
  auto batches = remote_read_batches("/srv/it's", {"src/file3.php"}, names);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_TRUE(batches[0].starts_with("cd '/srv/it'\\''s' || exit 3\nfor f in 'src/file3.php'; do"));
  EXPECT_NE(batches[0].find("[ \"$s\" -le 8388608 ]"), std::string::npos);
  EXPECT_NE(batches[1].find("[ \"$s\" -le 1048576 ]"), std::string::npos);

  auto records = parse_dump_records("\x01" "3 ./a b\nxyz\x01+2 c\nhi\x01" "9x d\nrest");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, "a b");
  EXPECT_EQ(records[1].content, "hi");
  EXPECT_EQ(parse_dump_records("\x01" "10 short\nabc")[0].content, "abc");
}

TEST(LocalScan, NamedFilesGlobsAndCaps) {
  testing_support::TempDir dir;
  dir.write("named.php", "n");
  dir.write("a/b.php", "b");
  dir.write("a/big.php", std::string(2 << 20, 'x'));
  for (int i = 0; i < 120; ++i) dir.write("many/f" + std::to_string(i) + ".php", "m");
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_directory_symlink(dir / "a", dir / "sub/link");
  auto got = scan_project_files(dir.path(), {{"named.php", "a", "none"}, {{"a/*.php", true}, {"sub/**/*.php", true}}});
  EXPECT_EQ(got.files["named.php"], "n");
  EXPECT_EQ(got.files["a"], std::nullopt);  // a folder: listed without text
  EXPECT_TRUE(got.files.contains("a"));
  EXPECT_FALSE(got.files.contains("none"));
  EXPECT_EQ(got.files["a/b.php"], "b");
  EXPECT_EQ(got.files["a/big.php"], std::nullopt);
  EXPECT_FALSE(got.files.contains("sub/link/b.php"));
  EXPECT_FALSE(got.truncated);
  auto many = scan_project_files(dir.path(), {{}, {{"many/*.php", false}}});
  EXPECT_EQ(many.files.size(), 100u);
  EXPECT_TRUE(many.truncated);

  std::vector<SourceEntry> entries;
  bool truncated = false;
  walk_source_tree(dir.path(), "", 1, entries, truncated);
  EXPECT_EQ(entries, (std::vector<SourceEntry>{{"named.php", 1}}));
}

}  // namespace
}  // namespace uvo::scan
