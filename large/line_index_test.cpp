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
