/*
 * These tests pin the share arithmetic, the exclusive folder claims and the life of session ids.
 * Expected shares are written out as byte counts, so a change to the fraction, the default or the
 * floor shows up here.
 */
#include "large/session_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "large/local_source.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

TEST(SessionTable, SharesOfTheBudget) {
  struct Case {
    uint64_t budget;
    uint64_t sessions;
    uint64_t share;
  };
  // In order: the default total for one session, halved for two, undivided for zero sessions, 75
  // MiB / 3, and a share lifted to the 4 MiB floor.
  for (const Case& c : {Case{0, 1, 201326592}, Case{0, 2, 100663296}, Case{0, 0, 201326592},
                        Case{100 << 20, 3, 26214400}, Case{32 << 20, 10, 4194304}})
    EXPECT_EQ(budget_share(c.budget, c.sessions), c.share) << c.budget << " " << c.sessions;
}

TEST(SessionTable, OneFolderIsClaimedByOneRecoveryAtATime) {
  SessionTable table;
  const std::filesystem::path folder = "/tmp/sessions/1-a-0";
  {
    FolderClaim first(table, folder);
    ASSERT_TRUE(first);
    FolderClaim second(table, "/tmp//sessions/1-a-0/");
    EXPECT_FALSE(second) << "the same folder in another spelling";
    // This temporary claim ends with the statement, so the list below holds only the first folder.
    EXPECT_TRUE(FolderClaim(table, "/tmp/sessions/1-a-1"));
    EXPECT_EQ(table.journal_folders(), std::vector<std::filesystem::path>{folder});
  }
  EXPECT_TRUE(table.journal_folders().empty()) << "a claim ends with its scope";
  EXPECT_TRUE(FolderClaim(table, folder));

  // Claims made at the same moment: exactly one wins.
  std::atomic<int> won{0};
  std::vector<std::thread> racers;
  std::atomic<bool> go{false};
  // The claims live outside the threads: a winner that released its claim on thread exit would let
  // a later racer win as well. The vector has its full size from the start, so the references the
  // threads hold stay valid.
  std::vector<std::unique_ptr<FolderClaim>> held(8);
  for (auto& claim : held)
    racers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      claim = std::make_unique<FolderClaim>(table, folder);
      if (*claim) won += 1;
    });
  go = true;
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST(SessionTable, IdsBudgetAndMemory) {
  testing::TempDir dir;
  const auto file = dir.write("doc.txt", "abc\n");
  auto open = [&] {
    LineIndex index = new_line_index(IndexConfig{}, 4);
    scan_lines(index, "abc\n");
    finish_index(index);
    return start_index(*LocalFileSource::open(file), IndexConfig{}, file, std::nullopt,
                       std::nullopt, std::move(index), std::nullopt);
  };
  SessionTable table;
  EXPECT_EQ(table.memory().budget, 268435456u);
  EXPECT_TRUE(table.memory().files.empty());
  auto first = open();
  EXPECT_EQ(table.register_session(first), 1u);
  EXPECT_EQ(first->memory_share, 201326592u);
  auto second = open();
  EXPECT_EQ(table.register_session(second), 2u);
  EXPECT_EQ(first->memory_share, 100663296u);
  EXPECT_EQ(table.find(0), nullptr);

  // The share reaches the added bytes of an edited session; an unedited one reports 0 in use.
  ASSERT_TRUE(edit_range(*second, 0, 0, std::string(1000, 'x'), false));
  // 0 is clamped to 32 MiB; three quarters is 24 MiB, or 12 MiB for each of the two sessions.
  table.set_budget_mb(0);
  EXPECT_EQ(table.budget(), 33554432u);
  for (const MemoryFile& f : table.memory().files) {
    EXPECT_EQ(f.budget, 12582912u);
    EXPECT_EQ(f.in_use, f.id == 2 ? 1000u : 0u);
    EXPECT_EQ(f.path, file.string());
  }
  table.set_budget_mb(20000);
  EXPECT_EQ(table.budget(), 17179869184u);
  table.set_budget_mb(100);
  EXPECT_EQ(table.remove(1), first);
  // The one session left gets all of the 75 MiB.
  EXPECT_EQ(second->memory_share, 78643200u);
  EXPECT_EQ(table.find(1), nullptr);
  // Id 1 is free again, yet the counter moves on to 3.
  EXPECT_EQ(table.register_session(open()), 3u);

  // A reopened session takes an open id's place; a closed id never comes back.
  auto reopened = open();
  EXPECT_TRUE(table.replace(2, reopened));
  EXPECT_EQ(table.find(2), reopened);
  EXPECT_FALSE(table.replace(1, open()));
  EXPECT_EQ(table.find(1), nullptr);
}

}  // namespace
}  // namespace uvo::large
