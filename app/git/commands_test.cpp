#include "app/git/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <cstdlib>
#include <optional>

#include "tests/support/command_bridge.hpp"
#include "tests/support/sshd.hpp"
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

// A server file's committed text comes from git on the server, run in the file's folder.
TEST(GitCommands, HeadTextOfAServerFile) {
  testing_support::TempDir dir;
  std::optional<std::string> saved_data;
  if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data = d;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  testing_support::Sshd server;
  testing_support::make_key_pair(dir / "id", "ed25519");
  server.authorize(dir / "id.pub");
  dir.write("data/com.quenlow.uvorudi/ssh/known_hosts",
            "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n");
  fs::path repo = dir / "it's a repo";
  dir.write("it's a repo/it's.txt", "committed\n");
  auto git = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string(), "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run_program(argv);
  };
  ASSERT_EQ(git({"init", "-q"}), 0);
  ASSERT_EQ(git({"add", "."}), 0);
  ASSERT_EQ(git({"commit", "-qm", "one"}), 0);
  dir.write("it's a repo/it's.txt", "changed\n");
  dir.write("it's a repo/new.txt", "new\n");

  Bridge bridge;
  Json spec{{"id", "c1"}, {"name", "Box"}, {"host", "127.0.0.1"}, {"port", server.port()},
            {"user", testing_support::current_user()}, {"auth", "key"}, {"keyPath", (dir / "id").string()}};
  Json connected = bridge.ok("ssh_connect", {{"spec", spec}});
  ASSERT_FALSE(connected.contains("failed")) << connected.dump();
  EXPECT_EQ(bridge.ok("ssh_git_head_text", {{"id", "c1"}, {"path", (repo / "it's.txt").string()}}), "committed\n");
  EXPECT_EQ(bridge.ok("ssh_git_head_text", {{"id", "c1"}, {"path", (repo / "new.txt").string()}}), nullptr);
  EXPECT_EQ(bridge.ok("ssh_git_head_text", {{"id", "c1"}, {"path", (dir / "nowhere" / "x").string()}}), nullptr);
  Reply offline = bridge.call("ssh_git_head_text", {{"id", "c2"}, {"path", "/x"}});
  EXPECT_EQ(offline.kind, Reply::Kind::Error);
  EXPECT_NE(offline.body.find("ssh.offline"), std::string::npos);
  bridge.ok("ssh_disconnect", {{"id", "c1"}});
  saved_data ? ::setenv("XDG_DATA_HOME", saved_data->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace uvo
