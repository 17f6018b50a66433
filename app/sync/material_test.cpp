/*
 * Checks the group table, the device settings, the file readers and the line filter, using a
 * temporary folder where real files and links are needed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/sync/material.hpp"
#include "core/sync/records.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::sync {
namespace {

namespace fs = std::filesystem;

TEST(SyncMaterial, GroupsKindsAndDeviceSettings) {
  EXPECT_EQ(group_kinds({"themes", "servers", "themes", "nothing"}), (std::vector<std::string>{"connection", "host", "keyplace", "theme"}));
  EXPECT_TRUE(group_kinds({}).empty());
  for (const char* local : {"proxy", "associations_exclude", "associations_", "terminal_custom_profiles"}) EXPECT_TRUE(is_device_setting(local)) << local;
  // Near misses: another case, a trailing space, a missing underscore and a longer name must all
  // still be synced.
  for (const char* synced : {"Proxy", "proxy ", "associations", "terminal_profile_x", "tab_size"}) EXPECT_FALSE(is_device_setting(synced)) << synced;
  EXPECT_EQ(empty_settings_text().size(), 4u);
}

TEST(SyncMaterial, JsoncFilesAndFolderWalks) {
  testing_support::TempDir dir;
  dir.write("a.json", "{\n  // note\n  \"x\": [1, 2,],\n}\n");
  // The length is given because the literal holds NUL bytes, at the first of which the string
  // would otherwise end. The leading 0xff can't occur in UTF-8, so the reader must refuse the
  // file.
  dir.write("utf16.json", std::string("\xff\xfe{\0}\0", 6));
  EXPECT_EQ(*read_jsonc_file(dir / "a.json"), nlohmann::json::parse(R"({"x":[1,2]})"));
  EXPECT_FALSE(read_jsonc_file(dir / "missing.json"));
  EXPECT_FALSE(read_jsonc_file(dir.path()));
  EXPECT_FALSE(read_jsonc_file(dir / "utf16.json"));

  dir.write("s/one.sh", "1");
  dir.write("s/deep/two.sh", "2");
  // The link has the identity of "s", where the walk began, so following it must add no second
  // copy of either file.
  fs::create_directory_symlink(dir / "s", dir / "s" / "deep" / "back");  // a loop
  auto files = list_files_recursive(dir / "s");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(fs::relative(f, dir / "s").string());
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"deep/two.sh", "one.sh"}));
  EXPECT_TRUE(list_files_recursive(dir / "none").empty());
}

TEST(SyncMaterial, UnlistedLinesKeepWhatWasNotAskedToGo) {
  std::set<std::string> hashes = {record_hash("host ssh-ed25519 AAAA")};
  // The first line matches the hash only after its outer blanks are trimmed. The empty line is
  // returned as a line, and the final line break adds none.
  LineSource lines{"  host ssh-ed25519 AAAA \t\r\n# a comment\n\nother key\r\n"};
  EXPECT_EQ(*next_unlisted_line(lines, hashes), "# a comment");
  EXPECT_EQ(*next_unlisted_line(lines, hashes), "");
  EXPECT_EQ(*next_unlisted_line(lines, hashes), "other key");
  EXPECT_FALSE(next_unlisted_line(lines, hashes));
  EXPECT_EQ(trim_unicode_space("\xe2\x80\x83 x y\xc2\xa0\n"), "x y");  // em space and no-break space
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
}

}  // namespace
}  // namespace uvo::sync
