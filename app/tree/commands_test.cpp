#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/state/watching.hpp"
#include "app/tree/test_bridge.hpp"
#include "app/tree/watch.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_bridge::Bridge;
using testing_bridge::EventRecorder;

class TreeCommands : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing_bridge::make_temp_dir("uvo-tree"); }
  void TearDown() override {
    drop_window_watcher(bridge_.app.state<Watching>(), "main");
    drop_window_watcher(bridge_.app.state<Watching>(), "other");
    fs::remove_all(root_);
  }
  void write(const fs::path& rel, std::string_view text = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::shared_ptr<EventRecorder> attach(const std::string& window) {
    auto rec = std::make_shared<EventRecorder>();
    bridge_.app.events().attach(window, rec);
    return rec;
  }
  Json filters(bool hidden = true) {
    return {{"folderExcludes", Json::array()},
            {"fileExcludes", Json::array()},
            {"showHidden", hidden},
            {"useGitignore", false}};
  }
  Bridge bridge_;
  fs::path root_;
};

TEST_F(TreeCommands, ListAnswersEntriesAndRefusals) {
  write("src/a.txt", "hello");
  fs::create_directories(root_ / "src" / "lib");
  Json listed = bridge_.ok("tree_list", {{"path", (root_ / "src").native()}, {"filters", filters()}});
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "lib");
  EXPECT_EQ(listed[1].dump().substr(0, 9), "{\"name\":\"");
  std::vector<std::string> keys;
  for (auto it = listed[1].begin(); it != listed[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "size", "modified", "symlink"}));
  EXPECT_EQ(listed[1]["path"], (root_ / "src" / "a.txt").native());
  EXPECT_EQ(listed[1]["size"], 5);

  Json err = bridge_.error("tree_list", {{"path", (root_ / "src/a.txt").native()}, {"filters", filters()}});
  EXPECT_EQ(err, (Json{{"rudi", "io"}, {"message", "not a folder"}, {"detail", "not a folder"}}));

  Reply missing = bridge_.call("tree_list", {{"path", root_.native()},
                                             {"filters", {{"folderExcludes", Json::array()}}}});
  EXPECT_EQ(missing.kind, Reply::Kind::Error);
  EXPECT_NE(missing.body.find("missing field `fileExcludes`"), std::string::npos) << missing.body;
}

TEST_F(TreeCommands, WatchReportsSettledFoldersToItsWindowOnly) {
  fs::create_directories(root_ / "src");
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");
  write("a/moved.txt");
  auto main_events = attach("main");
  auto other_events = attach("other");
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native()}}}), nullptr);

  // A burst in two folders: one event, folders in first-met order, each once.
  auto start = std::chrono::steady_clock::now();
  write("src/a.ts");
  write("src/b.ts");
  write("top.txt");
  write("src/a.ts", "again");
  auto events = main_events->wait("tree-changed", 1, 3s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0]), (Json{(root_ / "src").native(), root_.native()}));
  EXPECT_GE(elapsed, 250ms);

  // A new folder is watched as it appears; a move names both parents.
  fs::create_directories(root_ / "new");
  events = main_events->wait("tree-changed", 2, 3s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[1]), Json{root_.native()});
  write("new/inside.txt");
  fs::rename(root_ / "a" / "moved.txt", root_ / "b" / "moved.txt");
  events = main_events->wait("tree-changed", 3, 3s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Json::parse(events[2]),
            (Json{(root_ / "new").native(), (root_ / "a").native(), (root_ / "b").native()}));
  EXPECT_TRUE(other_events->wait("tree-changed", 1, 0ms).empty());

  // The same root written differently changes nothing; an empty list stops all watching.
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native() + "//"}}}), nullptr);
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", Json::array()}}), nullptr);
  write("src/c.ts");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(main_events->wait("tree-changed", 4, 0ms).size(), 3u);
}

TEST_F(TreeCommands, WatchersAreSeparatePerWindowAndEndWithIt) {
  auto main_events = attach("main");
  auto other_events = attach("other");
  fs::path missing = root_.native() + "-missing";
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native(), missing.native()}}}), nullptr);
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native()}}}, "other"), nullptr);
  write("one.txt");
  EXPECT_EQ(main_events->wait("tree-changed", 1, 3s).size(), 1u);
  EXPECT_EQ(other_events->wait("tree-changed", 1, 3s).size(), 1u);

  drop_window_watcher(bridge_.app.state<Watching>(), "other");
  EXPECT_FALSE(bridge_.app.state<Watching>().windows.contains("other"));
  // The missing root stays asked for but unwatched, even once it exists.
  fs::create_directories(missing);
  std::ofstream(missing / "x.txt") << "x";
  write("two.txt");
  auto events = main_events->wait("tree-changed", 2, 3s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[1]), Json{root_.native()});
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(other_events->wait("tree-changed", 2, 0ms).size(), 1u);
  EXPECT_EQ(main_events->wait("tree-changed", 3, 0ms).size(), 2u);
  fs::remove_all(missing);
}

TEST(ChangedFolders, ParentsOnceAndRescansAsThemselves) {
  using K = WatchChange::Kind;
  std::vector<WatchChange> batch = {{K::Modified, {"/p/src/a.ts"}},
                                    {K::Renamed, {"/p/a/x", "/p/b/x"}},
                                    {K::Created, {"/p/src//b.ts"}},
                                    {K::Rescan, {"/p/src/"}},
                                    {K::Removed, {"/top"}},
                                    {K::Removed, {"/"}}};
  EXPECT_EQ(changed_folders(batch), (std::vector<std::string>{"/p/src", "/p/a", "/p/b", "/"}));
  EXPECT_TRUE(changed_folders({}).empty());
}

}  // namespace
}  // namespace uvo
