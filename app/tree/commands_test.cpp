#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "app/state/search.hpp"
#include "app/state/watching.hpp"
#include "app/tree/watch.hpp"
#include "large/safe_write.hpp"
#include "platform/child_process.hpp"
#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TreeCommands : public ::testing::Test {
 protected:
  void TearDown() override {
    drop_window_watcher(bridge_.app().state<Watching>(), "main");
    drop_window_watcher(bridge_.app().state<Watching>(), "other");
  }
  void write(const fs::path& rel, std::string_view text = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // The "tree-changed" events that reached a window, once there are `count` of them.
  std::vector<std::string> changes(const std::string& window, size_t count,
                                   std::chrono::milliseconds timeout) {
    return bridge_.events("tree-changed", count, timeout, window);
  }
  Json filters(bool hidden = true) {
    return {{"folderExcludes", Json::array()},
            {"fileExcludes", Json::array()},
            {"showHidden", hidden},
            {"useGitignore", false}};
  }
  testing_support::CommandBridge bridge_;
  testing_support::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_F(TreeCommands, ListAnswersEntriesAndRefusals) {
  write("src/a.txt", "hello");
  fs::create_directories(root_ / "src" / "lib");
  Json listed =
      bridge_.ok("tree_list", {{"path", (root_ / "src").native()}, {"filters", filters()}});
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "lib");
  EXPECT_EQ(listed[1].dump().substr(0, 9), "{\"name\":\"");
  std::vector<std::string> keys;
  for (auto it = listed[1].begin(); it != listed[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "isDir", "size", "modified", "symlink"}));
  EXPECT_EQ(listed[1]["size"], 5);

  Json err = bridge_.error("tree_list",
                           {{"path", (root_ / "src/a.txt").native()}, {"filters", filters()}});
  EXPECT_EQ(err, (Json{{"rudi", "io"}, {"message", "not a folder"}, {"detail", "not a folder"}}));

  Reply missing = bridge_.call(
      "tree_list", {{"path", root_.native()}, {"filters", {{"folderExcludes", Json::array()}}}});
  EXPECT_EQ(missing.kind, Reply::Kind::Error);
  EXPECT_NE(missing.body.find("missing field `fileExcludes`"), std::string::npos) << missing.body;
}

// A save killed mid-way leaves its temporary file; looking at the folder removes it. Only ours
// go, and none that a save holds: this process's (registered and locked) or another running
// instance's (locked; here flock(1) holds the lock as that instance's guard would).
TEST_F(TreeCommands, ListingRemovesTheTemporariesOfSavesCutShortAndNoOthers) {
  const std::string big(1 << 20, 'x');
  const auto aged = fs::file_time_type::clock::now() - 10min;
  auto left = [&](const std::string& name) {
    write(name, big);
    fs::last_write_time(root_ / name, aged);
  };
  left(".big.txt.uvo-code-tmp-0a1b2c3d");   // a killed save's
  left(".b.log.uvo-code-tmp-ffffffff");
  left(".held.txt.uvo-code-tmp-12345678");  // another instance saves it now
  left(".big.txt.uvo-code-tmp-0A1B2C3D");   // not our form
  left("big.txt.uvo-code-tmp-0a1b2c3d");
  left(".big.txt.uvo-code-bak-0a1b2c3d");   // a backup of another file's save
  write(".new.txt.uvo-code-tmp-00000001");  // just made, maybe not locked yet
  TempGuard ours(root_ / ".mine.txt.uvo-code-tmp-87654321");
  write(".mine.txt.uvo-code-tmp-87654321");
  fs::last_write_time(root_ / ".mine.txt.uvo-code-tmp-87654321", aged);

  ProcessCommand holder;
  holder.program = "flock";
  holder.args = {(root_ / ".held.txt.uvo-code-tmp-12345678").native(), "sh", "-c", "echo held; exec cat"};
  holder.stdin_mode = Stdio::Pipe;
  holder.stdout_mode = Stdio::Pipe;
  auto held = spawn_in_job(holder);
  ASSERT_TRUE(held);
  char word[5] = {};
  ASSERT_EQ(::read(held->stdout_fd(), word, 4), 4);  // the lock is taken
  ASSERT_STREQ(word, "held");

  for (bool hidden : {false, true}) {
    Json listed = bridge_.ok("tree_list", {{"path", root_.native()}, {"filters", filters(hidden)}});
    ASSERT_TRUE(listed.is_array()) << listed.dump();
  }
  for (const char* gone : {".big.txt.uvo-code-tmp-0a1b2c3d", ".b.log.uvo-code-tmp-ffffffff"})
    EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
  for (const char* kept : {".held.txt.uvo-code-tmp-12345678", ".big.txt.uvo-code-tmp-0A1B2C3D",
                           "big.txt.uvo-code-tmp-0a1b2c3d", ".big.txt.uvo-code-bak-0a1b2c3d",
                           ".new.txt.uvo-code-tmp-00000001", ".mine.txt.uvo-code-tmp-87654321"})
    EXPECT_TRUE(fs::exists(root_ / kept)) << kept;

  // Once the other instance is gone (killed too), its file is left behind like the others.
  held->kill_group();
  (void)held->wait();
  // The lock goes with the last process of the group to close the file, which may outlive the
  // one waited for: the listing comes once the lock can be had.
  const auto lock_free = [&] {
    int fd = ::open((root_ / ".held.txt.uvo-code-tmp-12345678").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  ASSERT_TRUE(testing_support::eventually(lock_free)) << "the killed holder's lock never went";
  bridge_.ok("tree_list", {{"path", root_.native()}, {"filters", filters(false)}});
  EXPECT_FALSE(fs::exists(root_ / ".held.txt.uvo-code-tmp-12345678"));
}

// Names are bytes: one that is not UTF-8 comes back as the bytes it was, and quotes, back
// slashes and control characters in a name keep the reply valid JSON.
TEST_F(TreeCommands, ListWritesAnyNameAsJsonThatReadsBack) {
  const std::vector<std::string> odd = {"caf\xe9.txt", "say \"hi\".txt", "back\\slash", "tab\tand\nline", "\xc3\xa9t\xc3\xa9"};
  for (const auto& name : odd) write(name, "12");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  Reply reply = bridge_.call("tree_list", {{"path", root_.native()}, {"filters", filters()}});
  ASSERT_EQ(reply.kind, Reply::Kind::Json) << reply.body;
  EXPECT_NE(reply.body.find("caf\\udce9.txt"), std::string::npos) << reply.body;
  Json listed = bridge_.ok("tree_list", {{"path", root_.native()}, {"filters", filters()}});
  std::vector<std::string> names;
  for (const auto& e : listed) {
    names.push_back(e["name"]);
    if (e["name"] == "dangling") {
      EXPECT_EQ(e["symlink"], true);
      EXPECT_EQ(e["isDir"], false);
    } else {
      EXPECT_EQ(e["size"], 2);
      EXPECT_TRUE(e["modified"].is_number_unsigned()) << e.dump();
    }
  }
  std::vector<std::string> expected = odd;
  expected.push_back("dangling");
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(TreeCommands, WatchReportsSettledFoldersToItsWindowOnly) {
  fs::create_directories(root_ / "src");
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");
  write("a/moved.txt");
  bridge_.listen("other");
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native()}}}), nullptr);

  // A burst in two folders: one event, folders in first-met order, each once.
  auto start = std::chrono::steady_clock::now();
  write("src/a.ts");
  write("src/b.ts");
  write("top.txt");
  write("src/a.ts", "again");
  auto events = changes("main", 1, 60s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0]), (Json{(root_ / "src").native(), root_.native()}));
  EXPECT_GE(elapsed, 250ms);

  // A new folder is watched as it appears; a move names both parents.
  fs::create_directories(root_ / "new");
  events = changes("main", 2, 60s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[1]), Json{root_.native()});
  write("new/inside.txt");
  fs::rename(root_ / "a" / "moved.txt", root_ / "b" / "moved.txt");
  events = changes("main", 3, 60s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Json::parse(events[2]),
            (Json{(root_ / "new").native(), (root_ / "a").native(), (root_ / "b").native()}));
  EXPECT_TRUE(changes("other", 1, 0ms).empty());

  // The same root written differently changes nothing; an empty list stops all watching. The
  // other window's watcher of the root settles on the same write: once it has reported it, the
  // main window's would have too, however slow the machine.
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native() + "//"}}}), nullptr);
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", Json::array()}}), nullptr);
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native()}}}, "other"), nullptr);
  write("src/c.ts");
  ASSERT_EQ(changes("other", 1, 60s).size(), 1u);
  EXPECT_EQ(changes("main", 4, 0ms).size(), 3u);
}

TEST_F(TreeCommands, WatchersAreSeparatePerWindowAndEndWithIt) {
  bridge_.listen("other");
  fs::path missing = root_.native() + "-missing";
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native(), missing.native()}}}), nullptr);
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native()}}}, "other"), nullptr);
  write("one.txt");
  EXPECT_EQ(changes("main", 1, 60s).size(), 1u);
  EXPECT_EQ(changes("other", 1, 60s).size(), 1u);

  drop_window_watcher(bridge_.app().state<Watching>(), "other");
  EXPECT_FALSE(bridge_.app().state<Watching>().windows.contains("other"));
  // The missing root stays asked for but unwatched, even once it exists.
  fs::create_directories(missing);
  std::ofstream(missing / "x.txt") << "x";
  write("two.txt");
  auto events = changes("main", 2, 60s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events[1]), Json{root_.native()});
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes("other", 2, 0ms).size(), 1u);
  EXPECT_EQ(changes("main", 3, 0ms).size(), 2u);
  fs::remove_all(missing);
}

TEST(ChangedFolders, ParentsOnceAndRescansAsThemselves) {
  using K = WatchChange::Kind;
  std::vector<WatchChange> batch = {
      {K::Modified, {"/p/src/a.ts"}}, {K::Renamed, {"/p/a/x", "/p/b/x"}},
      {K::Created, {"/p/src//b.ts"}}, {K::Rescan, {"/p/src/"}},
      {K::Removed, {"/top"}},         {K::Removed, {"/"}}};
  EXPECT_EQ(changed_folders(batch), (std::vector<std::string>{"/p/src", "/p/a", "/p/b", "/"}));
  EXPECT_TRUE(changed_folders({}).empty());
}

// The window's file index is dropped (before the event) where names changed, and kept where a
// file was only written in place, as a log is all the time.
TEST_F(TreeCommands, TheFileIndexGoesWhereNamesChangeAndStaysWhereAFileIsWritten) {
  write("logs/app.log", "one\n");
  write("src/a.php");
  ASSERT_EQ(bridge_.ok("tree_watch", {{"roots", {root_.native()}}}), nullptr);
  auto query = [&] { return bridge_.ok("files_query", {{"query", "a.php"}, {"limit", 10}}); };
  auto index = [&] {
    ASSERT_TRUE(bridge_.ok("files_index", {{"roots", {root_.native()}}, {"filters", filters()}}).is_number());
  };
  index();

  std::ofstream(root_ / "logs/app.log", std::ios::app) << "two\n";
  ASSERT_EQ(changes("main", 1, 60s).size(), 1u);
  EXPECT_EQ(query().size(), 1u);

  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"made", [&] { write("src/b.php"); }},
      {"removed", [&] { fs::remove(root_ / "src/b.php"); }},
      {"renamed", [&] { fs::rename(root_ / "src/a.php", root_ / "src/c.php"); }},
      {"an ignore file written", [&] { write(".gitignore", "*.log\n"); }},
  };
  size_t seen = 1;
  for (const auto& c : cases) {
    index();
    c.change();
    ASSERT_EQ(changes("main", ++seen, 60s).size(), seen) << c.what;
    EXPECT_TRUE(query().is_null()) << c.what;
  }
}

}  // namespace
}  // namespace uvo
