#include "app/rename/local_source.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace uvo::rename
