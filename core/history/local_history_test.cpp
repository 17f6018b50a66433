/*
 * Exercises the local history against real files in a temporary folder, from parsing version names
 * up to storing, batching and pruning. The tests reach a file's versions as the code does, through
 * the history folder joined with the key of the path, so listings, direct reads and planted files
 * meet in one place. Each test that touches the disk has its own TempDir, so no versions carry
 * over between them. Errors are matched by message text, so rewording a message in the history
 * code breaks these checks.
 */
#include "core/history/local_history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace uvo::history {
namespace {
using testing_support::TempDir;

// Counts from the system clock's epoch, the scale the version names use, so the pruning test can
// plant files of a chosen age.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TEST(LocalHistory, EntryNames) {
  struct Case {
    std::string name;
    std::optional<HistoryEntry> entry;
  };
  // The name splits at its first two dashes: time, hash, then the rest as kind, which is why "x-y"
  // stays whole. A missing kind reads as "save", but a trailing dash gives an empty one. The 20
  // nines exceed the largest uint64_t, 18446744073709551615, so that name is refused rather than
  // wrapped.
  const Case cases[] = {
      {"5-abc.txt", HistoryEntry{"5-abc", 5, 9, "save"}},
      {"5-abc-.txt", HistoryEntry{"5-abc-", 5, 9, ""}},
      {"5-abc-x-y.txt", HistoryEntry{"5-abc-x-y", 5, 9, "x-y"}},
      {"+7-h-auto.txt", HistoryEntry{"+7-h-auto", 7, 9, "auto"}},
      {"5.txt", std::nullopt},
      {"x-abc-save.txt", std::nullopt},
      {"path.txt", std::nullopt},
      {"5-abc-save.txt.partial", std::nullopt},
      {"99999999999999999999-a-save.txt", std::nullopt},
  };
  // The size, 9, is not in the name: it is passed in and must come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(parse_history_entry(c.name, 9), c.entry) << c.name;
}

TEST(LocalHistory, KeysFollowThePathExactly) {
  EXPECT_EQ(history_key("/work/a.txt").size(), 20u);
  EXPECT_NE(history_key("/work/A.txt"), history_key("/work/a.txt"));
  EXPECT_NE(history_key("/work/a\\b"), history_key("/work/a/b"));
  EXPECT_EQ(history_key("/work/a.txt"), history_key("/work/a.txt"));
}

TEST(LocalHistory, StoresDedupesListsAndReads) {
  TempDir dir;
  Folder history = dir / "History";
  const std::string path = "/work/notes.md";
  EXPECT_EQ(auto_history_save(std::nullopt, path, "a", "save", 30).error().message, "no history folder");
  // Listing a folder that does not exist gives an empty list and must not create it.
  EXPECT_TRUE(list_history_entries(*history / history_key(path)).empty());
  EXPECT_FALSE(fs::exists(*history));

  // Only the most recent version counts for duplicates, and its kind plays no part: the second "A"
  // is refused even as "save", while the last "A" is stored again because "B" came between. That
  // leaves three versions of two texts.
  EXPECT_TRUE(auto_history_save(history, path, "A", "auto", std::nullopt).value());
  EXPECT_FALSE(auto_history_save(history, path, "A", "save", std::nullopt).value());
  EXPECT_TRUE(auto_history_save(history, path, "B", "AUTO", std::nullopt).value());
  EXPECT_TRUE(auto_history_save(history, path, "A", std::nullopt, std::nullopt).value());

  auto entries = list_history_entries(*history / history_key(path));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_GE(entries[0].time, entries[2].time);
  EXPECT_EQ(entries[2].kind, "auto");
  EXPECT_EQ(entries[1].kind, "save");  // "AUTO" is not "auto"
  EXPECT_EQ(entries[0].size, 1u);
  EXPECT_EQ(read_history_version(history, path, entries[1].id).value(), "B");
  // The folder name is a hash, so path.txt keeps the readable path; its name does not parse as a
  // version, so the count above stays 3.
  EXPECT_EQ(dir.read("History/" + history_key(path) + "/path.txt"), path);

  // "_" and "." are refused in an id. The id "1-abc-save" is well formed, so it gets as far as the
  // file system and fails with error 2, no such file.
  EXPECT_EQ(read_history_version(history, path, "1-a_b").error().message, "bad version id 1-a_b");
  EXPECT_EQ(read_history_version(history, path, "1.2").error().message, "bad version id 1.2");
  auto missing = read_history_version(history, path, "1-abc-save");
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
}

// Many files' versions stored together are listed only once committed, each complete, and a
// batch dropped before its commit leaves nothing behind.
TEST(LocalHistory, ABatchListsItsVersionsOnlyOnceCommitted) {
  TempDir dir;
  Folder history = dir / "History";
  const std::string a = "/work/a.php", b = "/work/b.php";
  EXPECT_TRUE(auto_history_save(history, a, "A0", "save", 30).value());
  {
    // The inner block ends the batch's life before the last checks, so its destructor has run by
    // then.
    HistoryBatch batch(history, 30);
    EXPECT_FALSE(batch.add(a, "A0").value());  // the most recent version already has this text
    EXPECT_TRUE(batch.add(a, "A1").value());
    EXPECT_TRUE(batch.add(b, "B1").value());
    EXPECT_EQ(list_history_entries(*history / history_key(a)).size(), 1u);
    EXPECT_TRUE(list_history_entries(*history / history_key(b)).empty());
    ASSERT_TRUE(batch.commit().has_value());
    auto entries = list_history_entries(*history / history_key(a));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(read_history_version(history, a, entries[0].id).value(), "A1");
    entries = list_history_entries(*history / history_key(b));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(read_history_version(history, b, entries[0].id).value(), "B1");
    // This file had no version before the batch, so the batch itself must record the path in the
    // new folder.
    EXPECT_EQ(dir.read("History/" + history_key(b) + "/path.txt"), b);
    // The same batch takes further versions after a commit; this one is still pending when the
    // block ends.
    EXPECT_TRUE(batch.add(b, "B2").value());  // never committed
  }
  EXPECT_EQ(list_history_entries(*history / history_key(b)).size(), 1u);
  // Walks the whole tree, since a leftover temporary file would not show up in a listing.
  for (const auto& e : fs::recursive_directory_iterator(*history))
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
}

TEST(LocalHistory, PrunesByCountAndAge) {
  TempDir dir;
  Folder history = dir / "History";
  const std::string path = "/work/big.txt";
  fs::path folder = *history / history_key(path);
  // The folder is made by hand because versions are planted before any save could create it.
  fs::create_directories(folder);
  uint64_t now = now_ms();
  // 300 recent versions, plus ones just inside and outside a one-day window.
  for (int i = 0; i < 300; ++i)
    std::ofstream(folder / (std::to_string(now - 1000 - i) + "-h" + std::to_string(i) + "-save.txt")) << i;
  std::ofstream(folder / (std::to_string(now - 2 * kDayMs) + "-old-save.txt")) << "old";

  // Saving is what triggers the pruning. The folder then holds 302 versions: 300 planted from now
  // - 1000 down to now - 1299, the old one and "newest". Cutting to 300 drops the old one and
  // h299. "newest" sorts first because its time is taken after `now`.
  ASSERT_TRUE(auto_history_save(history, path, "newest", "save", 0).value());  // 0 keeps one day
  auto entries = list_history_entries(folder);
  ASSERT_EQ(entries.size(), 300u);
  EXPECT_EQ(read_history_version(history, path, entries[0].id).value(), "newest");
  // The oldest recent one fell off the count limit; the two-day-old one fell off the age limit.
  EXPECT_FALSE(fs::exists(folder / (std::to_string(now - 1000 - 299) + "-h299-save.txt")));
  EXPECT_FALSE(fs::exists(folder / (std::to_string(now - 2 * kDayMs) + "-old-save.txt")));
}

}  // namespace
}  // namespace uvo::history
