#include "app/git/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;
using Bridge = testing_support::CommandBridge;

TEST(GitCommands, RefusalsAndRepliesOverTheBridge) {
  Bridge bridge;
  testing_support::TempDir temp;
  const fs::path& dir = temp.path();

  Reply refused = bridge.call(
      "git_run", {{"top", dir.string()}, {"args", {"log", "--output=/tmp/x"}}, {"input", nullptr}});
  ASSERT_EQ(refused.kind, Reply::Kind::Error);
  EXPECT_EQ(refused.body,
            R"({"rudi":"git.notAllowed","message":"log --output=/tmp/x","detail":null})");
  Reply empty = bridge.call("git_run", {{"top", dir.string()}, {"args", Json::array()}});
  EXPECT_EQ(empty.body, R"({"rudi":"git.notAllowed","message":"","detail":null})");

  Reply outside = bridge.call("git_run", {{"top", dir.string()}, {"args", {"status"}}});
  ASSERT_EQ(outside.kind, Reply::Kind::Json);
  Json out = Json::parse(outside.body);
  EXPECT_EQ(out["status"], 128);
  EXPECT_TRUE(out["stdout"].is_string());
  EXPECT_NE(out["stderr"].get<std::string>().find("not a git repository"), std::string::npos);

  EXPECT_EQ(bridge.call("git_status", {{"dir", dir.string()}}).body, "null");
  EXPECT_EQ(bridge.call("git_head_text", {{"path", (dir / "f").string()}}).body, "null");
  EXPECT_EQ(bridge.call("git_repositories", {{"dir", dir.string()}}).body, "[]");

  Reply fetching = bridge.call(
      "git_run", {{"top", dir.string()}, {"args", {"remote", "add", "-f", "o", "u"}}});
  EXPECT_EQ(fetching.body, R"({"rudi":"git.notAllowed","message":"remote add -f o u","detail":null})");
}

}  // namespace
}  // namespace uvo
