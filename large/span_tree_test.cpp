/*
 * The piece tree and the edit history above it are checked mainly against a plain std::string that
 * receives the same edits. Original supplies a real file with its line index, EditState applies
 * the edits, and expect_matches compares content, totals and line lookups. The smaller tests then
 * fix what a string model cannot show: node priorities, the number of pieces, shared roots and the
 * limits of the history.
 */
#include "large/span_tree.hpp"

#include <gtest/gtest.h>

#include <random>

#include "large/edit_state.hpp"
#include "large/line_index.hpp"
#include "large/local_source.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

using testing::TempDir;

// An original file with a complete index of small checkpoints, so lookups read between them.
struct Original {
  explicit Original(std::string text) : bytes(std::move(text)) {
    file = dir.write("original.txt", bytes);
    source = *LocalFileSource::open(file);
    IndexConfig config{4, 64, 64, 1024, 16};
    LineIndex made = new_line_index(config, bytes.size());
    scan_lines(made, bytes);
    finish_index(made);
    index = std::make_shared<SharedIndex>(std::move(made));
    lines = std::make_shared<LocalLineSource>(index, source);
  }
  EditState state() const { return *new_unjournaled_edit_state(source, lines); }

  // Declared first and so destroyed last, after this struct's own handle to the file inside it.
  TempDir dir;
  std::string bytes;
  std::filesystem::path file;
  std::shared_ptr<LocalFileSource> source;
  std::shared_ptr<SharedIndex> index;
  std::shared_ptr<LocalLineSource> lines;
};

std::string read_all(const Document& doc) {
  std::string out(doc.length(), '\0');
  // Expects one call to fill the whole buffer, so a short read fails the test.
  EXPECT_EQ(*read_document(doc, 0, out.data(), out.size()), out.size());
  return out;
}

// The ASSERT macros leave only this function, so a caller that must stop as well wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void expect_matches(const EditState& state, const std::string& model) {
  const Document& doc = state.document;
  ASSERT_EQ(doc.length(), model.size());
  ASSERT_EQ(read_all(doc), model);
  const uint64_t feeds = static_cast<uint64_t>(std::count(model.begin(), model.end(), '\n'));
  ASSERT_EQ(doc.line_breaks(), feeds);
  // Every line start, and one past the last line feed, against the model.
  uint64_t n = 0;
  for (size_t i = 0; i <= model.size(); ++i) {
    if (i == 0 || model[i - 1] == '\n') {
      ASSERT_EQ(find_line_start(doc, n)->value_or(UINT64_MAX), i) << "line " << n;
      ++n;
    }
  }
  ASSERT_FALSE(find_line_start(doc, n)->has_value());
  // A read in the middle, crossing pieces.
  if (model.size() > 10) {
    std::string part(7, '\0');
    ASSERT_EQ(*read_document(doc, 3, part.data(), 7), 7u);
    ASSERT_EQ(part, model.substr(3, 7));
  }
  for (uint64_t at : {uint64_t{0}, model.size() / 2, model.size()}) {
    ASSERT_EQ(*line_breaks_before(doc, at),
              static_cast<uint64_t>(std::count(model.begin(), model.begin() + at, '\n')));
  }
}

// The tree against a plain string under random replaces, copies, undos and redos.
TEST(PieceTree, RandomEditsMatchAPlainStringModel) {
  std::string text;
  // Every seventh line ends in "\r\n", the others in "\n"; only the line feed counts as a break.
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + (i % 7 ? "\n" : "\r\n");
  Original original(text);
  EditState state = original.state();
  std::vector<std::string> undo_models;
  std::vector<std::string> redo_models;
  std::string model = text;
  // The fixed seed repeats the same generator output on each run, so a failing step can be
  // reproduced.
  std::mt19937 rng(12345);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
  const std::string alphabet = "ab\nc\r\nxyz";
  for (int step = 0; step < 1500; ++step) {
    const uint64_t n = model.size();
    // Of ten equally likely values, five replace, two copy, two undo and one redoes.
    const int op = static_cast<int>(pick(9));
    if (op <= 4) {
      uint64_t start = pick(n), end = std::min(n, start + pick(12));
      std::string insert;
      for (uint64_t k = pick(6); k-- > 0;) insert += alphabet[pick(alphabet.size() - 1)];
      // An edit that changes nothing adds no undo step, so recording a model for it would put the
      // two histories out of step.
      if (start == end && insert.empty()) continue;
      // With an empty history even a continuing edit starts a step, so the flag is used only when
      // there is a step to join.
      const bool continues = pick(3) == 0 && !state.undo_roots.empty();
      ASSERT_TRUE(replace_range(state, start, end, insert, continues));
      // A continuing edit joins the previous step, whose model from before the edit is already on
      // the stack.
      if (!continues) undo_models.push_back(model);
      redo_models.clear();
      model.replace(start, end - start, insert);
    } else if (op <= 6) {
      uint64_t start = pick(n), end = std::min(n, start + pick(20)), to = pick(n);
      if (start == end) continue;
      ASSERT_TRUE(copy_range(state, start, end, to, false));
      undo_models.push_back(model);
      redo_models.clear();
      // substr copies the bytes before insert changes the string, so a target inside the copied
      // range still receives the old content.
      model.insert(to, model.substr(start, end - start));
    } else if (op <= 8) {
      const bool moved = *undo(state);
      // With nothing to undo, the call succeeds with false and the content must stay as it was.
      ASSERT_EQ(moved, !undo_models.empty());
      if (moved) {
        redo_models.push_back(model);
        model = undo_models.back();
        undo_models.pop_back();
      }
    } else {
      const bool moved = *redo(state);
      ASSERT_EQ(moved, !redo_models.empty());
      if (moved) {
        undo_models.push_back(model);
        model = redo_models.back();
        redo_models.pop_back();
      }
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(state, model)) << "step " << step;
  }
}

TEST(PieceTree, PrioritiesFollowTheirGenerators) {
  uint32_t seed = 0x9E3779B9;
  EXPECT_EQ(next_priority(seed), 0x510C4619u);
  Original original("hello\nworld\n");
  EditState state = original.state();
  // The first node takes the first output of the generator started at the seed above.
  EXPECT_EQ(state.document.root->priority, 0x510C4619u);
  // Compares handles: an unedited document shares the very node that counts as saved.
  EXPECT_EQ(state.document.root, state.saved_root);

  // Cutting the same piece at the same place always gives the remainder the same priority.
  Piece piece{6, 6, 1, PieceSource::Original};
  auto split = *split_at(state.document, state.document.root, 6);
  auto right = pieces(split.second);
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0], piece);
  EXPECT_EQ(split.second->priority, remainder_priority(piece));
  EXPECT_NE(remainder_priority(piece), remainder_priority({6, 6, 1, PieceSource::Added}));
  // Splitting at either end cuts nothing.
  EXPECT_EQ(split_at(state.document, state.document.root, 0)->first, nullptr);
  // Offset 12 is the document's end, so the right side is an empty tree, which is a null handle.
  EXPECT_EQ(split_at(state.document, state.document.root, 12)->second, nullptr);
}

// merge compares with a strict less-than, so 7 against 7 keeps a as root and puts b on its right.
TEST(PieceTree, MergeKeepsTheFirstRootOnEqualPriorities) {
  Tree a = make_node(nullptr, {0, 1, 0, PieceSource::Added}, 7, nullptr);
  Tree b = make_node(nullptr, {1, 1, 0, PieceSource::Added}, 7, nullptr);
  Tree merged = merge(a, b);
  EXPECT_EQ(merged->piece.offset, 0u);
  EXPECT_EQ(merged->right->piece.offset, 1u);
  EXPECT_EQ(merged->total_bytes, 2u);
}

TEST(PieceTree, TypingAtOnePlaceExtendsOnePiece) {
  Original original("abc\n");
  EditState state = original.state();
  ASSERT_TRUE(replace_range(state, 4, 4, "x", false));
  ASSERT_TRUE(replace_range(state, 5, 5, "y", true));
  ASSERT_TRUE(replace_range(state, 6, 6, "\n", true));
  auto list = pieces(state.document.root);
  ASSERT_EQ(list.size(), 2u);
  // Three one-byte insertions became a single piece of 3 added bytes with one line feed, and as
  // the last two continue the first, they share its undo step.
  EXPECT_EQ(list[1], (Piece{0, 3, 1, PieceSource::Added}));
  EXPECT_EQ(state.undo_roots.size(), 1u);
  // After the original's bytes, or elsewhere, a new node.
  ASSERT_TRUE(replace_range(state, 0, 0, "z", false));
  EXPECT_EQ(pieces(state.document.root).size(), 3u);
  EXPECT_EQ(*find_line_start(state.document, 1), 5u);
  EXPECT_EQ(*find_line_start(state.document, 2), 8u);
  // The runs alternate added, original, added, so none can be folded.
  EXPECT_EQ(merged_runs(state.document.root).size(), 3u);
}

TEST(PieceTree, EmptyDocumentsAndWholeDeletions) {
  Original empty("");
  EditState state = empty.state();
  EXPECT_EQ(state.document.root, nullptr);
  EXPECT_EQ(*find_line_start(state.document, 0), 0u);
  EXPECT_FALSE(find_line_start(state.document, 1)->has_value());

  Original full("one\ntwo\n");
  EditState other = full.state();
  // The end is clamped from 100 to the 8 bytes there are.
  ASSERT_TRUE(replace_range(other, 0, 100, "", false));
  EXPECT_EQ(other.document.root, nullptr);
  ASSERT_TRUE(*undo(other));
  EXPECT_EQ(read_all(other.document), "one\ntwo\n");
  // Undo restores the old root handle itself instead of building an equal tree.
  EXPECT_EQ(other.document.root, other.saved_root);
}

TEST(EditHistory, StepsJoinClampAndDropTheOldest) {
  Original original("0123456789");
  EditState state = original.state();
  // A continuing edit with an empty history starts a step; nothing-edits change nothing.
  ASSERT_TRUE(replace_range(state, 0, 0, "a", true));
  EXPECT_EQ(state.undo_roots.size(), 1u);
  ASSERT_TRUE(replace_range(state, 3, 3, "", false));
  // Both ends lie past the 11 bytes of the document, so the range is empty and the version stays
  // at 1.
  ASSERT_TRUE(copy_range(state, 50, 60, 0, false));
  EXPECT_EQ(state.version, 1u);
  // Undo then a new edit empties the redo side.
  ASSERT_TRUE(*undo(state));
  ASSERT_TRUE(replace_range(state, 0, 1, "b", false));
  EXPECT_TRUE(state.redo_roots.empty());
  // Copying into the copied range inserts at the offset of the document before the copy.
  ASSERT_TRUE(copy_range(state, 1, 4, 2, false));
  // "123" goes in at offset 2 of "b123456789", between its 1 and its 2.
  EXPECT_EQ(read_all(state.document), "b112323456789");
  // More edits than the history holds; the roots and the ranges must be trimmed together to stay
  // paired.
  for (int i = 0; i < 10005; ++i) ASSERT_TRUE(replace_range(state, 0, 0, "x", false));
  EXPECT_EQ(state.undo_roots.size(), kMaxUndoSteps);
  EXPECT_EQ(state.undo_ranges.size(), kMaxUndoSteps);
}

}  // namespace
}  // namespace uvo::large
