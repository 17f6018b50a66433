/*
 * Searches real files in a temporary directory with run_local_find and checks the decoded batches
 * against the returned counts. In the fixture, file() fills the directory, job() describes a
 * search of it, run() performs that search and matches() flattens its batches into one list of
 * lines. The last test needs no files: it hands outcomes straight to finish_search_part and checks
 * the single final record. Files may be searched on several threads, so where the order of arrival
 * matters the tests sort first.
 */
#include "core/search/project_find.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/permission_bits.hpp"
#include "tests/support/search_batch.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;

class LocalFindTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the directories of test programs running at the same
    // time apart.
    root_ =
        fs::temp_directory_path() / ("uvo-find-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void file(const std::string& rel, const std::string& bytes) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  LocalFind job(std::string pattern, bool regex = false) {
    LocalFind j;
    j.roots = {root_.string()};
    // After the pattern and the regex switch come case-sensitive (true) and whole words (false).
    j.pattern = {std::move(pattern), regex, true, false};
    j.walk.filter = PathFilter::from({{}, {}, false, true});
    j.walk.use_gitignore = true;
    j.max_results = 5000;
    return j;
  }

  // Every batch sent, read.
  std::vector<nlohmann::json> run(const LocalFind& j, SearchCounts* counts = nullptr,
                                  std::string* error = nullptr) {
    std::mutex lock;
    std::vector<nlohmann::json> records;
    // Stays false through every run, so these searches end by finishing or by one of their limits.
    std::atomic<bool> cancel{false};
    auto out = run_local_find(j, cancel, [&](std::string text) {
      std::lock_guard g(lock);
      records.push_back(nlohmann::json(testing_support::search_batch_json(text)));
    });
    // Only the output that fits the outcome is written: a failed run leaves `counts` as the caller
    // set it, a successful one leaves `error`.
    if (out && counts) *counts = *out;
    if (!out && error) *error = out.error();
    return records;
  }

  static std::vector<nlohmann::json> matches(const std::vector<nlohmann::json>& records) {
    std::vector<nlohmann::json> out;
    for (const auto& r : records) {
      // A fatal ASSERT returns without a value and would not compile in a function that returns
      // one, hence EXPECT.
      EXPECT_EQ(r["kind"], "batch");
      for (const auto& m : r["matches"]) out.push_back(m);
    }
    return out;
  }

  fs::path root_;
};

TEST_F(LocalFindTest, SendsMatchingLinesOfEveryFile) {
  file("a.txt", "one needle\r\ntwo\nneedle needle\n");
  // UTF-16 little-endian with its byte order mark. The explicit lengths (2, and 12 for six letters
  // of two bytes) are needed because a string built from a bare literal would end at the first
  // NUL.
  file("sub/b.txt", std::string("\xFF\xFE", 2) + std::string("n\0e\0e\0d\0l\0e\0", 12));
  // Holds the word after a NUL byte, and must add neither a line nor a file to the counts below.
  file("bin.dat", std::string("\0needle", 7));
  file(".gitignore", "ignored.txt\n");
  file("ignored.txt", "needle");
  SearchCounts counts;
  auto found = matches(run(job("needle"), &counts));
  // Two lines from a.txt (1 and 3) and one from sub/b.txt; fatal, because the checks below index
  // up to found[2].
  ASSERT_EQ(found.size(), 3u) << nlohmann::json(found).dump();
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) {
    return std::tie(a["path"], a["line"]) < std::tie(b["path"], b["line"]);
  });
  // The range's end is exclusive: in "one needle" the word starts at 4 and ends before 10. The
  // text comes without its carriage return.
  EXPECT_EQ(found[0].dump(), nlohmann::json({{"line", 1},
                                             {"offset", 0},
                                             {"path", (root_ / "a.txt").string()},
                                             {"ranges", {{4, 10}}},
                                             {"text", "one needle"}})
                                 .dump());
  EXPECT_EQ(found[1]["ranges"], nlohmann::json({{0, 6}, {7, 13}}));
  EXPECT_EQ(found[2]["path"], (root_ / "sub/b.txt").string());
  EXPECT_EQ(found[2]["text"], "needle");
  EXPECT_EQ(counts.files, 2u);
  EXPECT_EQ(counts.lines, 3u);
  EXPECT_FALSE(counts.truncated);
}

TEST_F(LocalFindTest, StopsAtTheResultLimit) {
  std::string many;
  for (int i = 0; i < 6000; ++i) many += "hit\n";
  file("many.txt", many);
  struct Case {
    uint64_t limit;
    size_t records;
    uint64_t lines;
  };
  // The search keeps a line before it compares the counter with the limit. With limit 0 the first
  // line is therefore still sent (1 record), while the reported count is min(1, 0) = 0. With 6000
  // the file's last line is the one that reaches the limit.
  for (const Case& c : {Case{5000, 5000, 5000}, Case{6000, 6000, 6000}, Case{0, 1, 0}}) {
    LocalFind j = job("hit");
    j.max_results = c.limit;
    j.threads = 1;
    SearchCounts counts;
    EXPECT_EQ(matches(run(j, &counts)).size(), c.records) << c.limit;
    EXPECT_EQ(counts.lines, c.lines);
    EXPECT_TRUE(counts.truncated);  // reaching the limit exactly counts as truncated
  }
}

// A search that could not look somewhere says where; one that could look everywhere says nothing.
TEST_F(LocalFindTest, SaysWhatItCouldNotSearch) {
  file("open.txt", "needle\n");
  file("locked.txt", "needle\n");
  file("shut/inside.txt", "needle\n");
  // The file can be listed but not opened, while the folder below cannot be entered, so the two
  // reach the report by different ways: a failed open and an error of the walk.
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  fs::permissions(root_ / "shut", fs::perms::none);
  const std::string missing = (root_ / "gone").string();
  SearchCounts counts;
  std::vector<nlohmann::json> found;
  {
    testing_support::PermissionBitsHold hold;
    ASSERT_TRUE(hold.held());
    LocalFind j = job("needle");
    j.roots.push_back(missing);
    found = matches(run(j, &counts));
  }
  // Restored before the fatal checks, since a failing one leaves the test at once and TearDown
  // could not empty a folder it may not enter.
  fs::permissions(root_ / "shut", fs::perms::owner_all);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], (root_ / "open.txt").string());
  // Entries come in the order of the roots, so [0] is the test directory and [1] the missing one.
  ASSERT_EQ(counts.unsearched.size(), 2u);
  const auto& below = counts.unsearched[0];
  EXPECT_EQ(below.root, root_.string());
  // `error` is filled only when the failing path is the root itself; failures below a root raise
  // `count` and add samples instead.
  EXPECT_TRUE(below.error.empty());
  // locked.txt and shut. The file inside shut is not counted, because the walk never got to list
  // it.
  EXPECT_EQ(below.count, 2u);
  std::vector<std::string> samples = below.samples;
  // Samples are kept in order of arrival, which depends on the walker threads.
  std::sort(samples.begin(), samples.end());
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_TRUE(samples[0].starts_with((root_ / "locked.txt").string() + ": ")) << samples[0];
  EXPECT_TRUE(samples[1].starts_with((root_ / "shut").string() + ": ")) << samples[1];
  EXPECT_EQ(counts.unsearched[1].root, missing);
  EXPECT_FALSE(counts.unsearched[1].error.empty());

  fs::permissions(root_ / "locked.txt", fs::perms::owner_read);
  SearchCounts clean;
  // Now open.txt, locked.txt and shut/inside.txt can all be read.
  EXPECT_EQ(matches(run(job("needle"), &clean)).size(), 3u);
  EXPECT_TRUE(clean.unsearched.empty());
}

TEST_F(LocalFindTest, PassesAFileOfVeryManyMatchingLinesOnInPartsCountedOnce) {
  const std::string line = "hit " + std::string(95, 'x');
  std::string big;
  const uint64_t lines = (9u << 20) / line.size();  // more text than one part holds
  for (uint64_t i = 0; i < lines; ++i) big += line + "\n";
  file("big.txt", big);
  LocalFind j = job("hit");
  j.max_results = 1'000'000'000;
  SearchCounts counts;
  auto found = matches(run(j, &counts));
  ASSERT_EQ(found.size(), lines);
  // Checked without sorting: one thread reads the file and queues its parts in turn, so the line
  // numbers must run on across the cut.
  for (uint64_t i = 0; i < lines; ++i) ASSERT_EQ(found[i]["line"], i + 1);
  EXPECT_EQ(found.back()["text"], line);
  // The file counter goes up once after the file's search has ended, not with each part.
  EXPECT_EQ(counts.files, 1u);
  EXPECT_EQ(counts.lines, lines);
}

TEST_F(LocalFindTest, ReportsBadPatternsAndHandlesEmptyRoots) {
  file("a.txt", "f(x)\n");
  std::string error;
  EXPECT_TRUE(run(job("(", true), nullptr, &error).empty());
  EXPECT_EQ(error, "invalid pattern: missing closing parenthesis at offset 1");
  // The same text taken literally is a valid pattern and finds the parenthesis in "f(x)".
  EXPECT_EQ(matches(run(job("("))).size(), 1u);
  LocalFind none = job("x");
  none.roots.clear();
  // Values no empty search would return, so that the checks below show the counts were really
  // overwritten.
  SearchCounts counts{9, 9, 9, true, true};
  EXPECT_TRUE(run(none, &counts).empty());
  EXPECT_EQ(counts.lines, 0u);
  EXPECT_FALSE(counts.truncated);
}

TEST_F(LocalFindTest, NotesFilesWhereTheExpressionHitItsLimits) {
  file("runaway.txt", "hit\n" + std::string(40, 'a') + "c\nhit\n");
  file("plain.txt", "hit\n");
  SearchCounts counts;
  auto records = run(job("(a+)+$|hit", true), &counts);
  std::vector<std::string> limited;
  // The header carries "limited" only when there is such a file, hence the empty default.
  for (const auto& r : records)
    for (const auto& p : r.value("limited", nlohmann::json::array())) limited.push_back(p);
  EXPECT_EQ(limited, std::vector<std::string>{(root_ / "runaway.txt").string()});
  EXPECT_EQ(matches(records).size(), 2u);  // the line before the limit, and the other file
  EXPECT_EQ(counts.limited, 1u);
  // runaway.txt counts as a file with matches as well as a limited one, thanks to its first line.
  EXPECT_EQ(counts.files, 2u);
}

TEST(SearchTally, SendsOneFinalRecord) {
  struct Case {
    std::vector<std::expected<SearchCounts, std::string>> outcomes;
    std::string final_record;
  };
  const std::vector<Case> cases = {
      {{SearchCounts{1, 2, 1, false, false}, SearchCounts{3, 4, 2, true, false}},
       R"({"kind":"done","files":4,"lines":6,"limited":3,"truncated":true,"cancelled":false})"},
      {{std::unexpected("first"), std::unexpected("second")},
       R"({"kind":"error","message":"first"})"},
      {{SearchCounts{1, 1, 0, false, true}, std::unexpected("broken")},
       R"({"kind":"error","message":"broken"})"},
  };
  for (const auto& c : cases) {
    SearchTally tally(static_cast<unsigned>(c.outcomes.size()));
    std::vector<std::string> sent;
    for (const auto& o : c.outcomes)
      finish_search_part(
          tally, [&](std::string s) { sent.push_back(s); }, o);
    // A report beyond the expected number must not send a second final record.
    finish_search_part(
        tally, [&](std::string s) { sent.push_back(s); }, SearchCounts{});  // one too many
    EXPECT_EQ(sent, std::vector<std::string>{c.final_record});
  }
}

}  // namespace
}  // namespace uvo
