/*
 * Runs the compare on real files in a temporary directory and checks the events it sends, parsed
 * back from their JSON text. The fixture writes two texts, calls the compare in the test's own
 * thread and collects the events in order, so the list is complete when the call returns. Expected
 * offsets, counts and progress are worked out from the bytes of the inputs.
 */
#include "core/compare/large_compare.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json/read.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

namespace fs = std::filesystem;

class LargeCompare : public testing::Test {
 protected:

  // Compares two texts; answers every event, the final one last.
  std::vector<Json> events(std::string_view left, std::string_view right, DiffOptions options = {},
                           bool cancelled = false, LargeCompareLimits limits = {}) {
    temp_.write("left", std::string(left));
    temp_.write("right", std::string(right));
    return run((dir_ / "left").string(), (dir_ / "right").string(), options, cancelled, limits);
  }
  // Takes paths rather than texts, so that a test can name a file that does not exist.
  std::vector<Json> run(const std::string& left, const std::string& right, DiffOptions options,
                        bool cancelled, LargeCompareLimits limits = {}) {
    std::vector<Json> out;
    run_large_compare(
        left, right, options, std::make_shared<std::atomic<bool>>(cancelled),
        [&](std::string e) { out.push_back(Json::parse(e)); }, limits);
    return out;
  }
  Json final_event(std::string_view left, std::string_view right, DiffOptions options = {}) {
    auto all = events(left, right, options);
    EXPECT_FALSE(all.empty());
    return all.back();
  }

  testing_support::TempDir temp_;
  // Initialised from temp_, which must therefore be declared first.
  const fs::path& dir_ = temp_.path();
};

TEST_F(LargeCompare, IdenticalFiles) {
  auto empty = events("", "");
  ASSERT_EQ(empty.size(), 1u);  // no progress for nothing to read
  EXPECT_EQ(
      empty[0].dump(),
      R"({"kind":"large","identical":true,"leftLines":0,"rightLines":0,"truncated":false,"hunks":[]})");
  struct Case {
    const char* what;
    std::string left, right;
    DiffOptions options;
    size_t lines;
  } cases[] = {
      {"missing final line feed", "a\nb\n", "a\nb", {}, 2},
      {"CR LF against LF", "a\r\nb\r\n", "a\nb\n", {}, 2},
      {"a single CR is one empty line", "\r", "\r\n", {}, 1},
      {"case ignored", "Hello\nWORLD\n", "hello\nworld\n", {.ignoreCase = true}, 2},
      {"whitespace ignored", "a b\n", "ab\n", {.ignoreAllSpace = true}, 1},
  };
  for (const auto& c : cases) {
    Json e = final_event(c.left, c.right, c.options);
    EXPECT_EQ(e["identical"], true) << c.what;
    // Identical sequences have the same length, so the left count settles both sides.
    EXPECT_EQ(e["leftLines"], c.lines) << c.what;
  }
}

TEST_F(LargeCompare, HunksWithOffsetsAndLineTexts) {
  Json e = final_event("", "x\ny\nz\n");
  EXPECT_EQ(e["identical"], false);
  EXPECT_EQ(
      e["hunks"].dump(),
      R"([{"hunk":[0,0,0,3],"leftOffset":0,"rightOffset":0,"leftLines":[],"rightLines":["x","y","z"]}])");

  e = final_event("one\ntwo\nthree\n", "one\nTWO\nthree\nfour\r\n");
  EXPECT_EQ(
      e["hunks"].dump(),
      R"([{"hunk":[1,1,1,1],"leftOffset":4,"rightOffset":4,"leftLines":["two"],"rightLines":["TWO"]},)"
      R"({"hunk":[3,0,3,1],"leftOffset":0,"rightOffset":14,"leftLines":[],"rightLines":["four"]}])");

  std::string ten_left, ten_right;
  for (int i = 0; i < 10; ++i) ten_left += "l" + std::to_string(i) + "\n", ten_right += "r\n";
  e = final_event("top\n" + ten_left, "top\n" + ten_right);
  ASSERT_EQ(e["hunks"].size(), 1u);
  EXPECT_EQ(e["hunks"][0]["hunk"].dump(), "[1,10,1,10]");
  EXPECT_EQ(e["hunks"][0]["leftLines"].size(), 8u);
  EXPECT_EQ(e["hunks"][0]["rightLines"].size(), 8u);

  // The 1000 bytes are cut to 400. The other line gathers 401 bytes with its CR, and the cut to
  // 400 drops just the CR.
  std::string long_line(1000, 'q'), exact(400, 'e');
  e = final_event("a\nb\n", long_line + "\n" + exact + "\r\n");
  auto texts = e["hunks"][0]["rightLines"];
  EXPECT_EQ(texts[0].get<std::string>(), std::string(400, 'q'));
  EXPECT_EQ(texts[1].get<std::string>(), exact);

  // With case ignored, the texts keep the files' own case.
  e = final_event("Same\nOld\n", "SAME\nNew\n", {.ignoreCase = true});
  EXPECT_EQ(e["hunks"][0]["leftLines"].dump(), R"(["Old"])");
  EXPECT_EQ(e["hunks"][0]["rightLines"].dump(), R"(["New"])");
}

TEST_F(LargeCompare, ProgressBlockLimitAndFailures) {
  // Each side is one read of 6 bytes, and 12 / 100 rounds down to 0, so both reads are reported
  // before the final event.
  auto all = events("a\nb\nc\n", "a\nB\nc\n");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].dump(), R"({"kind":"progress","done":6,"total":12})");
  EXPECT_EQ(all[1].dump(), R"({"kind":"progress","done":12,"total":12})");

  std::string left, right;
  // The equal lines between the changes keep them from joining into one block, which gives ten
  // blocks for the limit to cut.
  for (int i = 0; i < 10; ++i) left += "same\nold\n", right += "same\nnew\n";
  Json limited = events(left, right, {}, false, {.max_blocks = 3}).back();
  EXPECT_EQ(limited["hunks"].size(), 3u);
  EXPECT_EQ(limited["truncated"], false);

  // The flag is up before the start and is tested ahead of the first read, so no progress comes
  // first.
  auto cancelled = events("a\n", "b\n", {}, true);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].dump(), R"({"kind":"error","message":"cancelled"})");

  // The left file is still there from the call above. The sizes are taken before any reading, so
  // the missing right file gives the error alone.
  auto missing = run((dir_ / "left").string(), (dir_ / "nope").string(), {}, false);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].dump(),
            R"j({"kind":"error","message":"No such file or directory (os error 2)"})j");
}

TEST_F(LargeCompare, LinesAcrossReadBlocks) {
  // A CR LF split by the 4 MiB block boundary still ends one line, and a line running across
  // the boundary is hashed whole; the second pass finds its offset and text there too.
  const size_t block = 4 * 1024 * 1024;
  // The CR is the last byte of the first block and the line feed the first byte of the second.
  std::string left(block - 1, 'a');
  left += "\r\nmiddle line\n";
  std::string right(block - 1, 'a');
  right += "\nmiddle line\n";
  EXPECT_EQ(final_event(left, right)["identical"], true);

  // The line feed stands at block - 3, so the last line starts at block - 2 with only "sp" inside
  // the first block.
  std::string across(block - 3, 'b');
  across += "\nspan";
  std::string changed = across;
  across += "ning\n";
  changed += "NING\n";
  auto all = events(across, changed);
  Json e = all.back();
  ASSERT_EQ(e["hunks"].size(), 1u);
  EXPECT_EQ(e["hunks"][0]["leftOffset"], block - 2);
  EXPECT_EQ(e["hunks"][0]["leftLines"].dump(), R"(["spanning"])");
  EXPECT_EQ(e["hunks"][0]["rightLines"].dump(), R"(["spanNING"])");
  // Progress after each side's first block; the short second blocks are under 1% of the total.
  EXPECT_EQ(all.size(), 3u);
}

TEST_F(LargeCompare, DeadlineGivesACoarserCompleteResult) {
  // The deadline has passed before the diff starts. Only the common "a" is stripped and the rest
  // becomes one change, 2 lines against 3, although "c" stands on both sides.
  Json e =
      events("a\nb\nc\n", "a\nx\nc\ny\n", {}, false, {.deadline = std::chrono::milliseconds(-1)})
          .back();
  EXPECT_EQ(e["truncated"], true);
  ASSERT_EQ(e["hunks"].size(), 1u);
  EXPECT_EQ(e["hunks"][0]["hunk"].dump(), "[1,2,1,3]");
}

}  // namespace
}  // namespace uvo
