#include "large/line_index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "large/local_source.hpp"
#include "large/session.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

ReadAt string_reader(const std::string& bytes) {
  return [&bytes](uint64_t offset, char* buffer, size_t count) -> Io<size_t> {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(count, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    return n;
  };
}

LineIndex index_of(const std::string& bytes, size_t block = 7) {
  LineIndex index = new_line_index(IndexConfig{}, bytes.size());
  for (size_t at = 0; at < bytes.size(); at += block)
    scan_lines(index, std::string_view(bytes).substr(at, block));
  finish_index(index);
  return index;
}

// Spans of an indexed original joined with other bytes give the index a full scan of the
// result would give, for every line: its start, its number and the long lines.
TEST(LineIndex, SpansOfTheOriginalAreTakenFromItsIndex) {
  const IndexConfig small{3, 16, 8, 64, 4};
  std::string original;
  for (int i = 0; i < 40; ++i) original += std::string(static_cast<size_t>(i % 11), 'a') + "\n";
  original += "tail without feed";
  LineIndex old = new_line_index(small, original.size());
  scan_lines(old, original);
  finish_index(old);

  struct Part {
    const char* added;  // bytes typed before the span
    uint64_t start, end;
  };
  const std::vector<std::vector<Part>> cases = {
      {{"", 0, original.size()}},
      {{"xy", 5, 200}, {"\n\n", 200, original.size()}},
      {{"", 1, 3}, {"z", 3, 40}},  // spans with fewer than two checkpoints are read
      {{"longer than eight bytes", 17, 150}, {"", 150, 151}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    uint64_t total = 0;
    for (const Part& part : cases[k]) total += std::strlen(part.added) + part.end - part.start;
    std::string joined;
    LineIndex built = new_line_index(small, total);
    for (const Part& part : cases[k]) {
      joined += part.added;
      scan_lines(built, part.added);
      joined += original.substr(part.start, part.end - part.start);
      ASSERT_TRUE(scan_original_span(built, old, part.start, part.end, string_reader(original)));
    }
    finish_index(built);
    LineIndex scanned = new_line_index(small, joined.size());
    scan_lines(scanned, joined);
    finish_index(scanned);
    EXPECT_EQ(built.scanned, joined.size()) << k;
    EXPECT_EQ(built.line_breaks, scanned.line_breaks) << k;
    EXPECT_EQ(built.line_start, scanned.line_start) << k;
    EXPECT_EQ(built.long_lines, scanned.long_lines) << k;
    EXPECT_GE(built.longest, scanned.longest) << k;
    EXPECT_LE(built.longest, old.longest + 23) << k;
    for (uint64_t line = 0; line <= scanned.line_breaks; ++line)
      ASSERT_EQ(*line_start(built, line, string_reader(joined)),
                *line_start(scanned, line, string_reader(joined)))
          << k << " line " << line;
  }
  std::string shorter = original.substr(0, 30);
  LineIndex cut = new_line_index(small, 60);
  EXPECT_FALSE(scan_original_span(cut, old, 0, 60, string_reader(shorter)));
}

TEST(LineIndex, SmallFilesAndLookups) {
  LineIndex empty = new_line_index(IndexConfig{}, 0);
  EXPECT_TRUE(empty.complete);
  EXPECT_EQ(empty.checkpoints, (std::vector<Checkpoint>{{0, 0}}));
  EXPECT_EQ(empty.line_breaks, 0u);

  const std::string four = "a\nb\n";
  LineIndex index = index_of(four, 3);
  EXPECT_EQ(index.line_breaks, 2u);
  EXPECT_EQ(index.line_start, 4u);
  EXPECT_EQ(**line_start(index, 2, string_reader(four)), 4u);
  EXPECT_EQ(**line_start(index, 1, string_reader(four)), 2u);
  EXPECT_FALSE(line_start(index, 3, string_reader(four))->has_value());
  EXPECT_EQ(**line_of_offset(index, 1, string_reader(four)), 0u);
  EXPECT_EQ(**line_of_offset(index, 4, string_reader(four)), 2u);
  EXPECT_FALSE(line_of_offset(index, 5, string_reader(four))->has_value());
}

TEST(LineIndex, CheckpointsAndLongLines) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "123456789\n";
  LineIndex index = index_of(lines, 4096);
  EXPECT_EQ(index.checkpoints, (std::vector<Checkpoint>{{0, 0}, {1024, 10240}}));
  EXPECT_EQ(**line_start(index, 1500, string_reader(lines)), 15000u);
  EXPECT_EQ(**line_of_offset(index, 15005, string_reader(lines)), 1500u);

  // A 3 MiB line without line feeds: one long line, found without reading.
  const std::string one(3145728, 'x');
  LineIndex growing = new_line_index(IndexConfig{}, one.size());
  scan_lines(growing, one);
  EXPECT_EQ(growing.checkpoints.size(), 1u);
  EXPECT_FALSE(line_of_offset(growing, one.size(), string_reader(one))->has_value());
  finish_index(growing);
  EXPECT_EQ(growing.long_lines, (std::vector<LongLine>{{0, 0, 3145728}}));
  ReadAt failing = [](uint64_t, char*, size_t) -> Io<size_t> { return io_fail("no reads"); };
  EXPECT_EQ(**line_of_offset(growing, 2000000, failing), 0u);
  EXPECT_EQ(**line_of_offset(growing, one.size(), failing), 0u);

  // The long-line threshold is exclusive; a long line gets a checkpoint right after it.
  for (uint64_t length : {uint64_t{1048576}, uint64_t{1048577}}) {
    const std::string text = std::string(length, 'y') + "\nz\n";
    LineIndex made = index_of(text, 1 << 20);
    EXPECT_EQ(made.long_lines.size(), length > 1048576 ? 1u : 0u) << length;
    EXPECT_EQ(made.checkpoints.back(), (Checkpoint{1, length + 1})) << length;
    EXPECT_EQ(made.longest, length);
  }
}

TEST(LineIndex, PiecesMustFollowEachOther) {
  LineIndex index = new_line_index(IndexConfig{}, 100);
  IndexPiece piece{{{1024, 5000}}, {}, 1100, 6000, 100, 5990, 40, false};
  ASSERT_TRUE(join_index_pieces(index, piece));
  EXPECT_EQ(index.line_breaks, 1100u);
  auto refused = join_index_pieces(index, piece);  // repeats the last checkpoint
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the index pieces do not follow each other");
  EXPECT_EQ(index.checkpoints.size(), 2u);
  IndexPiece last{{}, {}, 1200, 7000, 7000, 6990, 40, true};
  ASSERT_TRUE(join_index_pieces(index, last));
  EXPECT_TRUE(index.complete);
}

// A reader that keeps taking the read lock must not hold off a waiting writer.
TEST(LineIndex, WaitingWriterGoesBeforeNewReaders) {
  SharedIndex shared(new_line_index(IndexConfig{}, 10));
  std::atomic<bool> written{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(shared.lock);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  std::thread writer([&] {
    std::unique_lock lock(shared.lock);
    written = true;
  });
  writer.join();  // would hang with a reader-preferring lock and overlapping readers
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(written);
}

TEST(SplitRangeLines, LimitsCrlfAndByteOrderMark) {
  testing::TempDir dir;
  std::string many;
  for (int i = 0; i < 10500; ++i) many += "ab\r\n";
  auto session =
      start_index(*LocalFileSource::open(dir.write("many.txt", many)), IndexConfig{}, std::nullopt,
                  std::nullopt, std::nullopt, index_of(many, 1 << 16), std::nullopt);
  auto pairs = **split_range_lines(*session, 0, many.size());
  ASSERT_EQ(pairs.size(), 10000u);
  EXPECT_EQ(pairs[0], (ByteRange{0, 2}));
  EXPECT_EQ(pairs[1], (ByteRange{4, 6}));

  const std::string marked = "\xEF\xBB\xBFone\ntwo";
  auto bom = start_index(*LocalFileSource::open(dir.write("bom.txt", marked)), IndexConfig{},
                         std::nullopt, std::nullopt, std::nullopt, index_of(marked), std::nullopt);
  EXPECT_EQ(bom->bom_len, 3u);
  EXPECT_EQ(**split_range_lines(*bom, 0, 100), (std::vector<ByteRange>{{3, 6}, {7, 10}}));
}

}  // namespace
}  // namespace uvo::large
