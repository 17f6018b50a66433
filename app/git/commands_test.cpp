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

  const char* path = ::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", (dir / "nothing").c_str(), 1);
  Reply missing = bridge.call("git_run", {{"top", dir.string()}, {"args", {"status"}}});
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(
      missing.body,
      R"j({"rudi":"git.missing","message":"No such file or directory (os error 2)","detail":"No such file or directory (os error 2)"})j");
}

}  // namespace
}  // namespace uvo
