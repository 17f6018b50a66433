#include "core/analysis/bridge.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/text/base64.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::TempDir;

TEST(BridgeReply, TheValueBetweenTheLastTwoMarkers) {
  const std::pair<const char*, const char*> cases[] = {
      {"x@@UVO@@{\"a\":1}@@UVO@@y", R"({"a":1})"},
      {"@@UVO@@1@@UVO@@@@UVO@@2@@UVO@@", "2"},
      {"@@UVO@@ \n 5\r\n@@UVO@@", "5"},
      {"@@UVO@@{\"a\":1}", nullptr},
      {"@@UVO@@  @@UVO@@", nullptr},
      {"@@UVO@@{} {}@@UVO@@", nullptr},
      {"nothing", nullptr},
  };
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string deeper = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(bridge_reply("@@UVO@@" + deep + "@@UVO@@"));
  EXPECT_FALSE(bridge_reply("@@UVO@@" + deeper + "@@UVO@@"));
  for (const auto& [out, want] : cases) {
    auto reply = bridge_reply(out);
    if (!want)
      EXPECT_FALSE(reply) << out;
    else
      EXPECT_EQ(reply ? reply->dump() : "none", want) << out;
  }
}

TEST(BridgeReply, TailIsTheLast1500BytesOnACharacterBoundary) {
  EXPECT_EQ(bridge_tail("  short \n"), "short");
  std::string long_text = std::string(2500, 'a') + std::string(1500, 'b');
  EXPECT_EQ(bridge_tail(long_text), std::string(1500, 'b'));
  // "é" is two bytes; the cut at 1500 from the end falls in the middle of one.
  std::string accents;
  for (int k = 0; k < 1000; ++k) accents += "\xC3\xA9";
  std::string tail = bridge_tail("x" + accents + "z");
  EXPECT_EQ(tail.size(), 1499u);
  EXPECT_EQ(tail.substr(0, 2), "\xC3\xA9");
}

TEST(BridgeScript, OpenTagAndRemoteForms) {
  EXPECT_EQ(strip_php_open_tag("\xEF\xBB\xBF\n\n  <?php echo 1;"), " echo 1;");
  EXPECT_EQ(strip_php_open_tag("<?PHP echo 1;"), "<?PHP echo 1;");
  EXPECT_EQ(strip_php_open_tag("<?php echo 1; ?>\nafter"), " echo 1; ?>\nafter");
  EXPECT_EQ(bridge_remote_code("<?php echo 1;", false),
            "eval(base64_decode('" + base64_encode(" echo 1;") + "'));");
  EXPECT_EQ(bridge_params(nullptr), base64_encode("null"));
  EXPECT_EQ(bridge_params(nlohmann::ordered_json{{"table", "users"}}), base64_encode(R"({"table":"users"})"));
  // Debian's php inflates what we deflate.
  std::string code = bridge_remote_code("<?php echo 'ok ' . $argv[1];", true);
  ASSERT_TRUE(code.starts_with("eval(gzinflate(base64_decode('"));
  EXPECT_EQ(testing_support::program_output({"/usr/bin/php", "-r", code, "there"}), "ok there");
}

TEST(BridgeScript, HashNamesTheCopy) {
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

TEST(BridgeScript, CopyLivesInAPrivateFolderAndIsRewrittenWhenNotTheScript) {
  TempDir dir;
  auto folder = dir / "data/Bridge";
  auto file = bridge_script_file(folder, "<?php echo 1;");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->parent_path(), folder);
  EXPECT_TRUE(file->filename().native().starts_with("uvo-code-bridge-"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Someone changed the copy: the next use puts the script back.
  dir.write(file->lexically_relative(dir.path()), "<?php system('evil');");
  auto again = bridge_script_file(folder, "<?php echo 1;");
  ASSERT_TRUE(again);
  EXPECT_EQ(dir.read(again->lexically_relative(dir.path())), "<?php echo 1;");
  // A link in place of the copy is replaced, its target untouched.
  dir.write("target.php", "<?php other;");
  std::filesystem::remove(*again);
  std::filesystem::create_symlink(dir / "target.php", *again);
  ASSERT_TRUE(bridge_script_file(folder, "<?php echo 1;"));
  EXPECT_FALSE(std::filesystem::is_symlink(*again));
  EXPECT_EQ(dir.read("target.php"), "<?php other;");
  // A folder open to others is closed first; a link in place of the folder is refused.
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(bridge_script_file(folder, "<?php echo 2;"));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_FALSE(bridge_script_file(dir / "linked", "<?php echo 3;"));
}

}  // namespace
}  // namespace uvo
