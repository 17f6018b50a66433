/*
 * Calls the replace function directly, without the command layer, for cases where a file must be
 * left alone: changed between read and write, a line too long, or an expression that hits its
 * match limit. Each test pairs such a file with a harmless one, to show that one skip does not
 * stop the rest. Folders carry the process id so that parallel runs do not collide.
 */
#include "app/search/replace_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace uvo {
namespace {

namespace fs = std::filesystem;

TEST(ReplaceFiles, RefusesAFileChangedAfterItWasRead) {
  fs::path dir = fs::temp_directory_path() / ("uvo-replace-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path changed = dir / "changed.txt", kept = dir / "kept.txt";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // replace starts.
  std::ofstream(changed) << "old old\n";
  std::ofstream(kept) << "old\n";
  auto summary = replace_in_files({changed.string(), kept.string()}, {"old", false, true, false},
                                  "new", {}, [&](const std::string& path) {
                                    // Runs after the content was read and before it is written, so
                                    // the fingerprint taken at the read no longer fits.
                                    if (path == changed.string())
                                      std::ofstream(changed) << "someone else's text\n";
                                  });
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->files, 1u);
  // The two matches in the changed file are not counted, because its write was refused.
  EXPECT_EQ(summary->replacements, 1u);
  ASSERT_EQ(summary->skipped.size(), 1u);
  EXPECT_EQ(summary->skipped[0].path, changed.string());
  EXPECT_EQ(summary->skipped[0].reason, "the file changed on disk since it was opened");
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(changed), "someone else's text\n");
  EXPECT_EQ(text(kept), "new\n");
  fs::remove_all(dir);
}

TEST(ReplaceFiles, LeavesLongLinesAlone) {
  fs::path dir = fs::temp_directory_path() / ("uvo-replace-long-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path too_long = dir / "long.txt", fits = dir / "fits.txt";
  // One byte over the 50,000 limit, while the other file sits exactly on it and is still accepted.
  // The line break is not counted.
  std::ofstream(too_long) << std::string(50'001, 'a') << "\n";
  std::ofstream(fits) << std::string(50'000, 'a') << "\n";
  auto summary = replace_in_files({too_long.string(), fits.string()}, {"a", false, true, false}, "b");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->files, 1u);
  EXPECT_EQ(summary->replacements, 50'000u);
  ASSERT_EQ(summary->skipped.size(), 1u);
  EXPECT_EQ(summary->skipped[0].reason, "large or binary");
  fs::remove_all(dir);
}

TEST(ReplaceFiles, AFileOrTextWhereTheExpressionHitsItsLimitStaysAsItWas) {
  fs::path dir = fs::temp_directory_path() / ("uvo-replace-limit-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The nested repeat in (a+)+$ can split 40 letters in a huge number of ways, and the "b" makes
  // each one fail. The "x" before it matches first, so a partial result would exist and has to be
  // thrown away.
  const std::string runaway = "x\n" + std::string(40, 'a') + "b\nx\n";
  fs::path stuck = dir / "stuck.txt", fine = dir / "fine.txt";
  std::ofstream(stuck) << runaway;
  std::ofstream(fine) << "x\nab\n";
  auto summary = replace_in_files({stuck.string(), fine.string()}, {"x|(a+)+$", true, true, false}, "y",
                                  {{"/p/open-stuck.txt", runaway}, {"/p/open-fine.txt", "x"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->files, 1u);
  // Only the "x" in fine.txt counts; the one replaced in an open text is not part of this total.
  EXPECT_EQ(summary->replacements, 1u);
  ASSERT_EQ(summary->skipped.size(), 2u);
  // Open texts are handled before files, so their skip comes first.
  EXPECT_EQ(summary->skipped[0].path, "/p/open-stuck.txt");
  EXPECT_EQ(summary->skipped[1].path, stuck.string());
  for (const auto& skip : summary->skipped) EXPECT_EQ(skip.reason, "the expression ran into its match limit");
  ASSERT_EQ(summary->open.size(), 1u);
  EXPECT_EQ(summary->open[0].path, "/p/open-fine.txt");
  std::ifstream in(stuck);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), runaway);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace uvo
