/*
 * Checks the diff engine and the text diffs built on it, largely against independent and simpler
 * computations: a dynamic-programming subsequence length, a byte-by-byte line splitter, a std::map
 * numbering and the external `patch` program. expect_consistent replays a script over its inputs,
 * so a test can accept any valid script where several exist, while exact results are pinned on
 * small hand-made cases. The random generators have fixed seeds, so a failing round comes back on
 * the next run. PatchesApplyWithPatch needs a `patch` program that run_process can start.
 */
#include "core/diff/text_diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "core/git/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::diff {
namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

// Applies the patch to old with `patch` and answers the result.
std::string apply_with_patch(const TempDir& scratch, const std::string& old_text,
                             const std::string& patch_text) {
  scratch.write("old.txt", old_text);
  auto old_path = scratch / "old.txt";
  auto out_path = scratch / "out.txt";
  // Calls share one scratch directory: without this, a run that writes nothing would leave the
  // previous case's result to be read back as this one's.
  fs::remove(out_path);
  ProcessRun run;
  // The patch text arrives on standard input; --force keeps `patch` from stopping to ask
  // questions, and -o leaves old.txt as written.
  run.argv = {"patch", "--quiet", "--force", "-o", out_path.string(), old_path.string()};
  run.input = patch_text;
  auto result = run_process(run);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 0) << result->out << result->err << "\n" << patch_text;
  return scratch.read("out.txt");
}

// The old and new sides reconstructed from a script must be the inputs.
void expect_consistent(const Diff& d, std::span<const uint64_t> a, std::span<const uint64_t> b) {
  // i and j are the tokens consumed so far on each side. Each operation must start exactly there,
  // which rules out gaps, overlaps and wrong order. A failing ASSERT leaves only this helper; the
  // calling test goes on.
  size_t i = 0, j = 0;
  for (const Op& op : d.ops) {
    ASSERT_EQ(op.old_index, i);
    ASSERT_EQ(op.new_index, j);
    switch (op.kind) {
      case OpKind::Equal:
        ASSERT_EQ(op.old_count, op.new_count);
        for (size_t k = 0; k < op.old_count; ++k) ASSERT_EQ(a[i + k], b[j + k]);
        break;
      case OpKind::Delete:
        ASSERT_TRUE(op.old_count > 0 && op.new_count == 0);
        break;
      case OpKind::Insert:
        ASSERT_TRUE(op.old_count == 0 && op.new_count > 0);
        break;
      case OpKind::Replace:
        ASSERT_TRUE(op.old_count > 0 && op.new_count > 0);
        break;
    }
    i += op.old_count;
    j += op.new_count;
  }
  // Catches a script that is sound as far as it goes but stops before the end of a side.
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
}

// Counts single-token deletions and insertions, so a Replace of 3 tokens by 3 costs 6. This is the
// measure that Myers' algorithm minimises, whichever way changes are grouped into operations.
size_t edits(const Diff& d) {
  size_t n = 0;
  for (const Op& op : d.ops)
    if (op.kind != OpKind::Equal) n += op.old_count + op.new_count;
  return n;
}

// Length of the longest common subsequence, by dynamic programming.
size_t lcs(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  // t[i][j] is the answer for the first i tokens of a and the first j of b; row 0 and column 0
  // stay zero, for an empty prefix.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// Taken afresh at each call, so every diff gets its own 30 seconds and a long series of rounds
// does not use up a shared limit.
Deadline far() {
  return Clock::now() + std::chrono::seconds(30);
}

TEST(DiffEngine, MyersFindsShortestScriptsAndPatienceStaysConsistent) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Every third round draws from three token values, which gives many repeats and many equally
    // short scripts; the others draw from nine. Length 0 is possible, so empty sides are covered
    // too.
    std::uniform_int_distribution<int> len(0, 40), alphabet(0, round % 3 == 0 ? 2 : 8);
    std::vector<uint64_t> a(len(rng)), b;
    for (auto& x : a) x = alphabet(rng);
    b = a;
    // Random edits of the old sequence.
    for (int e = len(rng) / 4; e > 0; --e) {
      // Built anew for each edit because b changes size. The range includes b.size(), so tokens
      // can be appended; at that position there is nothing to erase and the edit becomes an
      // insertion.
      std::uniform_int_distribution<size_t> at(0, b.size());
      size_t p = at(rng);
      if (rng() % 2 && p < b.size()) {
        b.erase(b.begin() + static_cast<long>(p));
      } else {
        b.insert(b.begin() + static_cast<long>(p), alphabet(rng));
      }
    }
    Diff myers = diff_tokens(a, b, Algorithm::Myers, far());
    expect_consistent(myers, a, b);
    // Tokens outside a longest common subsequence must each be deleted or inserted. For 1 2 3
    // against 1 3 4 the subsequence has length 2, so the least is 3 + 3 - 2 * 2 = 2 edits.
    // Patience is not held to this, since its anchors may rule out the shortest script.
    EXPECT_EQ(edits(myers), a.size() + b.size() - 2 * lcs(a, b)) << "round " << round;
    EXPECT_FALSE(myers.timed_out);
    Diff patience = diff_tokens(a, b, Algorithm::Patience, far());
    expect_consistent(patience, a, b);
  }
}

// Patience counts densely numbered tokens in plain tables and any others in a hashed one: both
// give the same script.
TEST(DiffEngine, PatienceGivesTheSameScriptForDenseAndSparseTokens) {
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint64_t> a(rng() % 60), b;
    for (auto& x : a) x = rng() % (round % 2 ? 4 : 40);
    b = a;
    for (int e = static_cast<int>(rng() % 12); e > 0; --e) {
      size_t p = rng() % (b.size() + 1);
      if (rng() % 2 && p < b.size()) b.erase(b.begin() + static_cast<long>(p));
      else b.insert(b.begin() + static_cast<long>(p), rng() % 40);
    }
    auto sparse = [](std::vector<uint64_t> v) {
      // One-to-one for these values, which stay below 40 and cannot overflow: 3 becomes 3 * 2^40 +
      // 7. Equal tokens stay equal and different ones different, so only the size of the ids
      // changes.
      for (auto& x : v) x = x * (uint64_t{1} << 40) + 7;
      return v;
    };
    std::vector<uint64_t> sa = sparse(a), sb = sparse(b);
    Diff dense = diff_tokens(a, b, Algorithm::Patience, far());
    Diff spread = diff_tokens(sa, sb, Algorithm::Patience, far());
    EXPECT_EQ(dense.ops, spread.ops) << "round " << round;
  }
}

// Lines end at LF, CR or CR LF wherever they fall among the bytes.
TEST(SplitLines, EndsAtEveryPlace) {
  auto reference = [](std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n' && text[i] != '\r') continue;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
  };
  std::mt19937 rng(13);
  // Besides the real line ends: LF and CR with the high bit set, and the value just after LF. None
  // of these may end a line.
  const char bytes[] = {'a', '\n', '\r', '\x8a', '\x8d', '\x0b', 'z'};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    // Up to 89 bytes, enough for five 16-byte steps and a remainder. Every third round uses only
    // the first three bytes, so CR LF pairs are frequent and can fall across the edge of a step.
    for (int k = static_cast<int>(rng() % 90); k > 0; --k) text += bytes[rng() % (round % 3 ? 7 : 3)];
    EXPECT_EQ(split_lines_keeping_ends(text), reference(text)) << round;
  }
}

// Equal texts get equal ids, numbered from 0 in the order they first come, through every time
// the table doubles (from its least size up), and in a table sized for them all.
TEST(DiffEngine, InternerNumbersTextsInTheOrderTheyCome) {
  std::mt19937 rng(17);
  std::vector<std::string> pool;
  for (int k = 0; k < 3000; ++k)
    pool.push_back("text " + std::to_string(rng() % 5000) + std::string(k % 3, '\n'));
  for (size_t expected : {size_t{0}, size_t{3000}}) {
    Interner interner(expected);
    std::map<std::string_view, uint64_t> reference;
    // The second pass adds no new text: each lookup must answer the id given in the first, after
    // all the growing is done.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& text : pool) {
        // The size is read before the insertion, so a new text gets the next free number; for a
        // known text try_emplace changes nothing and the first id comes back.
        const uint64_t id = reference.try_emplace(text, reference.size()).first->second;
        ASSERT_EQ(interner.id(text), id) << expected << " " << text;
      }
    }
  }
}

TEST(DiffEngine, PastDeadlineGivesACompleteCoarserScript) {
  std::vector<uint64_t> a{1, 2, 3, 4, 5, 6}, b{1, 9, 3, 8, 5, 6};
  for (Algorithm algorithm : {Algorithm::Myers, Algorithm::Patience}) {
    Diff d = diff_tokens(a, b, algorithm, Clock::now() - std::chrono::seconds(1));
    expect_consistent(d, a, b);
    EXPECT_TRUE(d.timed_out);
    // The common ends are still found; the unresolved middle is one change.
    ASSERT_EQ(d.ops.size(), 3u);
    // Token 3 stands at index 2 on both sides, yet it is not reported as equal: old [1, 4) is
    // replaced whole by new [1, 4).
    EXPECT_EQ(d.ops[1], (Op{OpKind::Replace, 1, 3, 1, 3}));
  }
}

TEST(DiffEngine, CompactionJoinsChangesThatCanSlide) {
  // Deleting one of two equal runs: the change slides so that adjacent changes form one block.
  std::vector<uint64_t> a{1, 2, 1, 2, 3}, b{1, 2, 3};
  Diff d = diff_tokens(a, b, Algorithm::Myers, far());
  expect_consistent(d, a, b);
  auto blocks = ops_to_change_blocks(d.ops);
  ASSERT_EQ(blocks.size(), 1u);
  // Only the size is checked, not the place: deleting indexes 0-1, 1-2 or 2-3 leaves 1 2 3 alike.
  EXPECT_EQ(blocks[0].old_count, 2u);
  EXPECT_EQ(blocks[0].new_count, 0u);
}

TEST(UnifiedDiff, PatchesApplyWithPatch) {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "line " + std::to_string(i) + "\n";
  std::string long_changed = long_text;
  long_changed.replace(long_changed.find("line 5\n"), 7, "five\n");
  long_changed.replace(long_changed.find("line 40\n"), 8, "");
  long_changed += "tail";
  struct Case {
    const char* name;
    std::string old_text, new_text;
  } cases[] = {
      {"insert into empty", "", "a\nb\n"},
      {"delete everything", "a\nb\n", ""},
      {"middle change", "a\nb\nc\nd\n", "a\nB\nc\nd\n"},
      {"final newline removed", "a\nb\n", "a\nb"},
      {"final newline added", "a\nb", "a\nb\n"},
      {"both without final newline", "x\ny", "x\nz"},
      {"crlf line ends", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"repeated lines", "x\nx\nx\ny\nx\n", "x\ny\nx\nx\nx\n"},
      {"two hunks and a tail", long_text, long_changed},
  };
  TempDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = unified_diff(c.old_text, c.new_text, "a/f.txt", "b/f.txt");
    ASSERT_FALSE(patch.empty());
    EXPECT_EQ(apply_with_patch(scratch, c.old_text, patch), c.new_text);
  }
  // Random line soups against each other, checked by the real tool.
  std::mt19937 rng(11);
  for (int round = 0; round < 25; ++round) {
    auto soup = [&] {
      std::string s;
      for (int k = static_cast<int>(rng() % 30); k > 0; --k)
        s += "w" + std::to_string(rng() % 6) + (rng() % 7 == 0 ? "\r\n" : "\n");
      if (rng() % 3 == 0) s += "end";
      return s;
    };
    std::string a = soup(), b = soup();
    // Equal texts give an empty patch, which leaves `patch` nothing to apply.
    if (a == b) continue;
    EXPECT_EQ(apply_with_patch(scratch, a, unified_diff(a, b, "a", "b")), b) << a << "|" << b;
  }
}

TEST(UnifiedDiff, LayoutOfHeadersRangesAndHunks) {
  EXPECT_EQ(unified_diff("same\n", "same\n", "a", "b"), "");
  // An empty range prints its 0-based start, hence -0,0; a non-empty one counts lines from 1.
  EXPECT_EQ(unified_diff("", "x\ny\n", "old", "new"),
            "--- old\n+++ new\n@@ -0,0 +1,2 @@\n+x\n+y\n");
  // Lines are compared with their ends, so "b\n" and "b" differ although the visible text is the
  // same.
  EXPECT_EQ(unified_diff("a\nb\n", "a\nb", "o", "n"),
            "--- o\n+++ n\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n");
  auto hunks = [](int gap) {
    std::string a = "first\n", b = "FIRST\n";
    for (int i = 0; i < gap; ++i) a += "same\n", b += "same\n";
    a += "last\n", b += "LAST\n";
    std::string patch = unified_diff(a, b, "a", "b");
    size_t n = 0;
    // Matches only the opening of a hunk header, since the closing @@ is followed by a line end.
    for (size_t p = patch.find("@@ -"); p != std::string::npos; p = patch.find("@@ -", p + 1)) ++n;
    return n;
  };
  // Six equal lines are exactly three of trailing and three of leading context, so the hunks
  // merge; with seven, one line would be left out and they split.
  EXPECT_EQ(hunks(6), 1u);
  EXPECT_EQ(hunks(7), 2u);
}

TEST(LineHunks, BlocksOfChangedLines) {
  using B = ChangeBlock;
  DiffOptions none, trim{.ignoreTrim = true};
  struct Case {
    const char* old_text;
    const char* new_text;
    DiffOptions options;
    std::vector<B> expected;
  } cases[] = {
      {"a\nb\n", "a\nb\n", none, {}},
      {"", "x\ny\nz\n", none, {{0, 0, 0, 3}}},
      {"a\nb  \nc\n", "a\nb\nc\n", none, {{1, 1, 1, 1}}},
      {"a\nb  \nc\n", "a\nb\nc\n", trim, {}},
      {"a\r\nb\r\n", "a\nb\n", none, {}},
      {"a\nb\nc\nd\n", "a\nc\nd\ne\n", none, {{1, 1, 1, 0}, {4, 0, 3, 1}}},
      {"a\nb\nc\n", "a\nX\nY\nc\n", none, {{1, 1, 1, 2}}},
  };
  // A pure insertion has old count 0 and the old position it goes before: the added "e" gives {4,
  // 0, 3, 1}, where 4 is the end of the old side. Unlike in unified_diff, CR LF against LF is
  // expected to give no block.
  for (const auto& c : cases) {
    EXPECT_EQ(line_hunks(c.old_text, c.new_text, c.options), c.expected)
        << c.old_text << " -> " << c.new_text;
  }
}

TEST(WordRanges, ChangedWordsInUtf16Units) {
  // Positions count UTF-16 units, not bytes: the four-byte character takes 2 and the space 1, so
  // "quick" is [3, 8); after the two-byte character it is [2, 7).
  struct Case {
    const char* old_text;
    const char* new_text;
    std::vector<Range> old_ranges, new_ranges;
  } cases[] = {
      {"", "", {}, {}},
      {"same line", "same line", {}, {}},
      {"the quick fox", "the slow fox", {{4, 9}}, {{4, 8}}},
      {"\xF0\x9F\x98\x80 quick fox", "\xF0\x9F\x98\x80 slow fox", {{3, 8}}, {{3, 7}}},
      {"\xC3\xA9 quick", "\xC3\xA9 slow", {{2, 7}}, {{2, 6}}},
      // Two changed words with one changed space between them join into one range.
      {"keep one two keep", "keep uno dos keep", {{5, 12}}, {{5, 12}}},
      {"a  b", "a b", {}, {}},
      {"add", "add more", {}, {{4, 8}}},
  };
  for (const auto& c : cases) {
    auto r = word_ranges(c.old_text, c.new_text);
    // A range starting at most one unit after the previous end extends it: "one" ends at 8 and
    // "two" starts at 9, giving [5, 12). Changed whitespace makes no range but still advances the
    // position, so "more" starts at 4.
    EXPECT_EQ(r.old_ranges, c.old_ranges) << c.old_text << " -> " << c.new_text;
    EXPECT_EQ(r.new_ranges, c.new_ranges) << c.old_text << " -> " << c.new_text;
  }
}

}  // namespace
}  // namespace uvo::diff
