#include "core/compare/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json/read.hpp"
#include "tests/support/permission_bits.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;

// Fixture trees in a test folder.
struct Scratch {
  testing_support::TempDir temp;
  const fs::path& dir = temp.path();
  void file(const std::string& rel, const std::string& bytes) const { temp.write(rel, bytes); }
  void folder(const std::string& rel) const { fs::create_directories(dir / rel); }
};

using testing_support::PermissionBitsHold;

// "rel kind" per row, for compact expectations.
std::vector<std::string> rows(const std::vector<FolderEntry>& entries) {
  static const char* kinds[] = {"left", "right", "different", "same"};
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.rel + (e.isDir ? "/ " : " ") + kinds[static_cast<int>(e.kind)]);
  return out;
}

Json run(const std::string& left, const std::string& right, std::vector<std::string> skip = {},
         bool cancelled = false) {
  auto flag = std::make_shared<std::atomic<bool>>(cancelled);
  std::vector<std::string> events;
  run_folder_compare(left, right, skip, flag, [&](std::string e) { events.push_back(e); });
  EXPECT_EQ(events.size(), 1u);
  return Json::parse(events.at(0));
}

TEST(SplitCompareSide, ServerAndLocalSides) {
  auto s = split_compare_side("ssh://srv1/var/www");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connection, "srv1");
  EXPECT_EQ(s->path, "/var/www");
  s = split_compare_side("ssh://srv1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, "/");
  s = split_compare_side("ssh:///x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connection, "");
  EXPECT_FALSE(split_compare_side("SSH://srv1/x"));
  EXPECT_FALSE(split_compare_side("ssh:/"));
  EXPECT_FALSE(split_compare_side("C:\\a"));
}

TEST(FolderCompare, KindsOfRowsOnFixtureTrees) {
  Scratch s;
  std::string big(200000, 'x');
  std::string big_changed = big;
  big_changed.back() = 'y';
  for (const char* side : {"L", "R"}) {
    std::string base = std::string(side) + "/";
    s.file(base + "same.txt", "same");
    s.file(base + "B.txt", "upper");
    s.file(base + "a-b", "dash");
    s.file(base + "a/b.txt", "inner");
    s.folder(base + "empty");
    s.file(base + "dir\\name", "backslash");  // "\" is an ordinary name character
  }
  s.file("L/sizes.txt", "0123456789");
  s.file("R/sizes.txt", "0123456789ab");
  s.file("L/last.bin", big);
  s.file("R/last.bin", big_changed);
  s.file("L/only-left.txt", "l");
  s.file("L/q\"uote\x01", "escaped in the event");
  for (int i = 0; i < 1000; ++i) s.file("R/new/f" + std::to_string(i), "n");
  s.file("R/new/deeper/x", "x");
  // A folder on the left, a file on the right: the folder's contents are one-sided rows.
  s.file("L/swap/inner.txt", "i");
  s.file("L/swap/sub/deep.txt", "d");
  s.file("R/swap", "now a file");
  // Links are listed as files with their own size and never entered; a link to a folder
  // cannot be read as a file, so its pair is different.
  fs::create_symlink(s.dir / "L/a", s.dir / "L/link");
  fs::create_symlink(s.dir / "R/a", s.dir / "R/link");
  s.file("L/node_modules/pkg.json", "{}");
  s.file("R/sub/node_modules", "a file named so");
  s.file("R/Node_Modules/kept", "k");

  Json event = run((s.dir / "L").string(), (s.dir / "R").string(), {"node_modules"});
  EXPECT_EQ(event["kind"], "folders");
  EXPECT_EQ(event["cancelled"], false);
  std::vector<std::string> got;
  for (const auto& e : event["entries"])
    got.push_back(e["rel"].get<std::string>() + (e["isDir"].get<bool>() ? "/ " : " ") +
                  e["kind"].get<std::string>());
  std::vector<std::string> expected = {
      "B.txt same",         "Node_Modules/ right", "a-b same",       "a/b.txt same",
      "dir\\name same",     "last.bin different",  "link different", "new/ right",
      "only-left.txt left", "q\"uote\x01 left",    "same.txt same",  "sizes.txt different",
      "sub/ right",         "swap/inner.txt left", "swap/sub/ left",
  };
  EXPECT_EQ(got, expected);
  for (const auto& e : event["entries"]) {
    if (e["rel"] == "new") {
      EXPECT_TRUE(e["leftSize"].is_null());
      EXPECT_TRUE(e["rightSize"].is_null());
    }
    if (e["rel"] == "sizes.txt") {
      EXPECT_EQ(e["leftSize"], 10);
      EXPECT_EQ(e["rightSize"], 12);
    }
  }
}

TEST(FolderCompare, EmptyFoldersUnlistableSidesAndUnreadableFiles) {
  Scratch s;
  s.folder("E1");
  s.folder("E2");
  Json empty = run((s.dir / "E1").string(), (s.dir / "E2").string());
  EXPECT_EQ(empty.dump(), R"({"kind":"folders","entries":[],"cancelled":false})");

  s.file("T/f.txt", "x");
  s.file("T/d/g.txt", "y");
  std::string not_there = (s.dir / "missing").string();
  s.file("plain", "p");
  std::string a_file = (s.dir / "plain").string();
  // A side that cannot be listed fails the compare, naming it, on either side: as an empty
  // folder it would show the other side's files as only there.
  for (const auto& other : {not_there, a_file}) {
    Json e = run((s.dir / "T").string(), other);
    EXPECT_EQ(e["kind"], "error");
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("cannot list " + other + ": ")) << e.dump();
    EXPECT_EQ(run(other, (s.dir / "T").string())["kind"], "error");
  }
  // A folder below a side that cannot be listed fails it too; root is held to the bits here.
  s.file("U/shut/x.txt", "x");
  s.file("V/shut/x.txt", "x");
  s.file("P/locked", "abc");
  s.file("Q/locked", "abc");
  fs::permissions(s.dir / "U/shut", fs::perms::none);
  fs::permissions(s.dir / "P/locked", fs::perms::none);
  Json shut, locked;
  {
    PermissionBitsHold hold;
    ASSERT_TRUE(hold.held());
    shut = run((s.dir / "U").string(), (s.dir / "V").string());
    locked = run((s.dir / "P").string(), (s.dir / "Q").string());
  }
  fs::permissions(s.dir / "U/shut", fs::perms::owner_all);
  EXPECT_EQ(shut.value("message", ""), "cannot list " + (s.dir / "U/shut").string() + ": Permission denied")
      << shut.dump();
  // A file that cannot be read, paired with one of the same size, is different.
  EXPECT_EQ(locked["entries"][0]["kind"], "different") << locked.dump();
  // A FIFO is never opened for reading (it would block): it counts as different.
  ASSERT_EQ(::mkfifo((s.dir / "fifo-a").c_str(), 0600), 0);
  EXPECT_FALSE(files_equal((s.dir / "fifo-a").string(), (s.dir / "fifo-a").string()));
}

TEST(FolderCompare, ComparedWithItselfAndCancelled) {
  Scratch s;
  for (int i = 0; i < 20; ++i) s.file("A/f" + std::to_string(i), std::string(100, 'a' + i % 26));
  std::string a = (s.dir / "A").string();
  Json self = run(a, a);
  ASSERT_EQ(self["entries"].size(), 20u);
  for (const auto& e : self["entries"]) EXPECT_EQ(e["kind"], "same");
  Json cancelled = run(a, a, {}, true);
  EXPECT_EQ(cancelled["cancelled"], true);
  EXPECT_TRUE(cancelled["entries"].empty());
}

TEST(FolderMerge, CancelDuringContentsCutsBeforeTheFirstUncompared) {
  FolderListing left, right;
  for (const char* p : {"a", "b", "c"}) left[p] = right[p] = {false, 5};
  left["d"] = {false, 1};
  std::atomic<bool> raised{true};
  EXPECT_TRUE(merge_folder_listings(left, right, raised).entries.empty());
  std::atomic<bool> down{false};
  FolderMerge merge = merge_folder_listings(left, right, down);
  EXPECT_EQ(rows(merge.entries),
            (std::vector<std::string>{"a same", "b same", "c same", "d left"}));
  EXPECT_EQ(merge.candidates, (std::vector<size_t>{0, 1, 2}));
}

// A side whose listing stopped at the limit may hold what it never listed: the other side's
// one-sided rows are counted as not compared, never shown as only there.
TEST(FolderMerge, AListingStoppedAtTheLimitShowsNothingAsOnlyOnTheOtherSide) {
  FolderListing full, small;
  for (size_t i = 0; i < kMaxListingEntries; ++i) full["f" + std::to_string(i)] = {false, 1};
  small["f0"] = {false, 1};
  small["only-here"] = {false, 2};
  small["only-dir"] = {true, 0};
  small["only-dir/x"] = {false, 3};
  std::atomic<bool> down{false};
  FolderMerge merge = merge_folder_listings(small, full, down);
  EXPECT_EQ(merge.entries.size(), kMaxListingEntries);
  EXPECT_EQ(rows({merge.entries[0]}), std::vector<std::string>{"f0 same"});
  for (const auto& e : merge.entries) ASSERT_NE(e.kind, FolderKind::Left) << e.rel;
  EXPECT_FALSE(merge.limit.left);
  EXPECT_TRUE(merge.limit.right);
  EXPECT_EQ(merge.limit.uncompared, 3u);
  EXPECT_NE(folders_event({}, false, merge.limit).find(R"("stopped":{"left":false,"right":true,"limit":300000,"uncompared":3})"),
            std::string::npos);
  // Below the limit every row stands and the record says nothing more.
  full.erase("f1");
  FolderMerge whole = merge_folder_listings(small, full, down);
  EXPECT_EQ(whole.entries.size(), kMaxListingEntries - 1 + 2);
  EXPECT_FALSE(whole.limit.left || whole.limit.right);
  EXPECT_EQ(folders_event({}, false, whole.limit), R"({"kind":"folders","entries":[],"cancelled":false})");
}

TEST(FolderListing, ListsLinksAsFilesWithoutEnteringThem) {
  Scratch s;
  s.file("W/x/y.txt", "12345");
  fs::create_symlink(s.dir / "W/x", s.dir / "W/to-x");
  // A FIFO, a link to it and a dangling link have nothing to compare, as on a server.
  ASSERT_EQ(::mkfifo((s.dir / "W/pipe").c_str(), 0600), 0);
  fs::create_symlink(s.dir / "W/pipe", s.dir / "W/to-pipe");
  fs::create_symlink(s.dir / "W/gone", s.dir / "W/dangling");
  FolderListing l = walk_compare_folder((s.dir / "W").string(), {}).value();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(l["x"].isDir);
  EXPECT_EQ(l["x/y.txt"].size, 5u);
  EXPECT_FALSE(l["to-x"].isDir);
}

TEST(HashLocalFiles, DigestsOfReadableFiles) {
  Scratch s;
  s.file("H/abc", "abc");
  s.folder("H/dir");
  auto d = hash_local_files((s.dir / "H").string(), {"abc", "missing", "dir"});
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d["abc"][0], 0xba);  // SHA-256("abc") = ba7816bf...
  EXPECT_EQ(d["abc"][31], 0xad);
}

}  // namespace
}  // namespace uvo
