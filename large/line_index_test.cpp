#include "large/line_index.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "large/line_feeds.hpp"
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

// The rules of scan_lines one byte at a time, as plainly as they can be written: the index of any
// split of the bytes into blocks must be this one's, field for field, after every block.
void reference_scan(LineIndex& index, std::string_view block) {
  const IndexConfig& config = index.config;
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] != '\n') continue;
    const uint64_t feed = index.scanned + i;
    const uint64_t length = feed - index.line_start;
    index.longest = std::max(index.longest, length);
    if (length > config.long_line_bytes)
      index.long_lines.push_back({index.line_breaks, index.line_start, feed});
    index.line_breaks += 1;
    index.line_start = feed + 1;
    const Checkpoint last = index.checkpoints.back();
    if (index.line_breaks - last.line >= config.lines_per_checkpoint ||
        index.line_start - last.offset >= config.bytes_per_checkpoint)
      index.checkpoints.push_back({index.line_breaks, index.line_start});
  }
  index.scanned += block.size();
}

// Empty when both indexes hold the same, else the first field that differs.
std::string difference(const LineIndex& a, const LineIndex& b) {
  if (a.checkpoints != b.checkpoints) {
    size_t i = 0;
    while (i < a.checkpoints.size() && i < b.checkpoints.size() &&
           a.checkpoints[i] == b.checkpoints[i])
      ++i;
    return "checkpoints differ from #" + std::to_string(i) + " (" +
           std::to_string(a.checkpoints.size()) + " against " +
           std::to_string(b.checkpoints.size()) + ")";
  }
  if (a.long_lines != b.long_lines) return "long lines differ";
  const std::pair<const char*, std::pair<uint64_t, uint64_t>> counters[] = {
      {"line_breaks", {a.line_breaks, b.line_breaks}},
      {"scanned", {a.scanned, b.scanned}},
      {"total", {a.total, b.total}},
      {"line_start", {a.line_start, b.line_start}},
      {"longest", {a.longest, b.longest}},
      {"complete", {a.complete, b.complete}}};
  for (const auto& [name, values] : counters)
    if (values.first != values.second)
      return std::string(name) + " " + std::to_string(values.first) + " against " +
             std::to_string(values.second);
  return {};
}

// Scans `text` in blocks cut at `cuts` (ascending, inside the text) with scan_lines and with the
// reference, comparing after every block and after finishing; the first difference or empty.
std::string compare_scans(const IndexConfig& config, std::string_view text,
                          const std::vector<size_t>& cuts) {
  LineIndex ours = new_line_index(config, text.size());
  LineIndex theirs = new_line_index(config, text.size());
  size_t from = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    const size_t to = k < cuts.size() ? cuts[k] : text.size();
    scan_lines(ours, text.substr(from, to - from));
    reference_scan(theirs, text.substr(from, to - from));
    if (auto d = difference(ours, theirs); !d.empty())
      return "after the block [" + std::to_string(from) + ", " + std::to_string(to) + "): " + d;
    from = to;
  }
  finish_index(ours);
  finish_index(theirs);
  if (auto d = difference(ours, theirs); !d.empty()) return "finished: " + d;
  return {};
}

std::vector<size_t> cuts_every(size_t step, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

std::string lines_of(std::initializer_list<size_t> lengths, size_t repeat, char fill = 'x') {
  std::string text;
  for (size_t r = 0; r < repeat; ++r)
    for (size_t length : lengths) text += std::string(length, fill) + "\n";
  return text;
}

TEST(LineScan, MasksAndCountsOfEveryBuildAgree) {
  std::mt19937_64 random(7);
  const char kBytes[] = {'\n', '\n', '\r', 'a', '\0', '\x0b', '\x09', '\x8a', '\xff', '\x7f', ' '};
  std::string bytes(feeds::kMaxRun, 'a');
  auto expected_mask = [&](size_t at) {
    uint64_t bits = 0;
    for (size_t i = 0; i < feeds::kStretch; ++i) bits |= uint64_t{bytes[at + i] == '\n'} << i;
    return bits;
  };
  for (int round = 0; round < 100; ++round) {
    // Some rounds dense with feeds, some with one feed, some all feeds (the counts' lanes at most).
    for (char& c : bytes) c = kBytes[random() % sizeof kBytes];
    if (round % 10 == 1) {
      bytes.assign(bytes.size(), 'b');
      bytes[random() % bytes.size()] = '\n';
    }
    if (round % 10 == 2) bytes.assign(bytes.size(), '\n');
    for (size_t at = 0; at < bytes.size(); at += feeds::kStretch) {
      const uint64_t want = expected_mask(at);
      ASSERT_EQ(feeds::mask_portable(bytes.data() + at), want) << round << " " << at;
      ASSERT_EQ(feeds::mask(bytes.data() + at), want) << round << " " << at;
      ASSERT_EQ(feeds::count_bits(want), static_cast<uint64_t>(__builtin_popcountll(want)));
    }
    for (size_t size = feeds::kStretch; size <= feeds::kMaxRun;
         size += feeds::kStretch * (1 + random() % 9)) {
      const uint64_t want =
          static_cast<uint64_t>(std::count(bytes.begin(), bytes.begin() + long(size), '\n'));
      ASSERT_EQ(feeds::count_portable(bytes.data(), size), want) << round << " " << size;
      ASSERT_EQ(feeds::count(bytes.data(), size), want) << round << " " << size;
    }
    ASSERT_EQ(feeds::count(bytes.data(), feeds::kMaxRun),
              static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  }
}

// Texts at the edges of the scan's shortcuts: lines about as long as a 64-byte stretch and as the
// counted runs (256 and 4,096 bytes), long lines at the limit, checkpoints due inside stretches,
// carriage returns, empty lines and no final feed; each cut in blocks of several sizes.
TEST(LineScan, TableOfTextsMatchesTheReferenceForEveryBlockSize) {
  const IndexConfig standard{};
  const IndexConfig tight{3, 100, 62, 64, 64};
  const IndexConfig limit63{1024, 1048576, 63, 64, 64};
  const IndexConfig limit300{5, 2000, 300, 64, 64};
  const IndexConfig bytes_only{1000000, 64, 1048576, 64, 64};
  const IndexConfig every_line{1, 1048576, 0, 64, 64};
  std::string feeds_near_high_bytes;
  for (int i = 0; i < 300; ++i)
    feeds_near_high_bytes += i % 3 ? "\x8a\x0a\x0b\xff" : "\x0a\x8a\x00\x09";
  const std::string long_then_short =
      std::string(4100, 'l') + "\n" + lines_of({0, 3, 70, 1, 250}, 200);
  // A line one byte longer than the longest so far with its feeds at the edges of a 64-byte
  // stretch (bytes 64 and 127) and of a 256-byte run (256 and 511), from a block start at 0.
  const std::string longer_in_a_stretch = lines_of({60, 3, 62, 10}, 1);
  const std::string longer_in_a_run = lines_of({253, 2, 254, 10}, 1);
  // After a long line, a short one ends at byte 128 and a long one of 60 bytes follows inside
  // the stretch [128, 192).
  const std::string long_inside_a_stretch = lines_of({100, 27, 60, 5}, 1);
  const IndexConfig limit55{1024, 1048576, 55, 64, 64};
  struct Case {
    const char* name;
    std::string text;
    IndexConfig config;
  };
  const std::vector<Case> cases = {
      {"empty", "", standard},
      {"one feed", "\n", standard},
      {"only feeds", std::string(5000, '\n'), tight},
      {"only feeds, a checkpoint each", std::string(700, '\n'), every_line},
      {"no final feed", "first\nsecond\nno feed after this", standard},
      {"no feed at all", std::string(9000, 'n'), tight},
      {"crlf and empty lines", lines_of({0, 5, 0, 0, 61}, 100, '\r') + "a\r\n\r\n\r\nb\r", tight},
      {"around a stretch", lines_of({61, 62, 63, 64, 65, 0, 127, 128}, 60), standard},
      {"around a stretch, long at 62", lines_of({61, 62, 63, 64, 65, 0, 127, 128}, 60), tight},
      {"around a stretch, long at 63", lines_of({62, 63, 64, 1, 63}, 80), limit63},
      {"around the shortest run", lines_of({253, 254, 255, 256, 257, 2, 511, 512}, 20), standard},
      {"around the longest run", lines_of({4093, 4094, 4095, 4096, 4097, 1, 8191}, 3), standard},
      {"long lines near their limit", lines_of({299, 300, 301, 302, 40, 5000}, 12), limit300},
      {"a long line then short ones", long_then_short, standard},
      {"a long line then short ones, checkpoints by bytes", long_then_short, bytes_only},
      {"a long line then short ones, tight", long_then_short, tight},
      {"feeds beside high bytes", feeds_near_high_bytes, tight},
      {"a longer line inside a stretch", longer_in_a_stretch, standard},
      {"a longer line inside a run", longer_in_a_run, standard},
      {"a long line inside a stretch", long_inside_a_stretch, limit55},
      {"one long line at the default limit",
       std::string(1048577, 'y') + "\nz\n" + std::string(1048576, 'y') + "\n", standard},
  };
  for (const Case& c : cases)
    for (size_t step : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{256},
                        size_t{4095}, size_t{4096}, size_t{262144}, c.text.size() + 1}) {
      if ((step < 64 && c.text.size() > 20000) || (step < 4095 && c.text.size() > 100000)) continue;
      ASSERT_EQ(compare_scans(c.config, c.text, cuts_every(step, c.text.size())), "")
          << c.name << ", blocks of " << step;
    }
}

// Random texts of lines whose lengths cluster at the scan's edges, with random settings, cut in
// random blocks and in two blocks at each position around a few line feeds.
TEST(LineScan, RandomTextsMatchTheReferenceWhereverTheyAreCut) {
  std::mt19937_64 random(2024);
  auto pick = [&](std::initializer_list<uint64_t> values) {
    return *(values.begin() + long(random() % values.size()));
  };
  const char kBytes[] = {'a', 'b', '\r', '\0', '\x0b', '\x09', '\x8a', '\xff', ' '};
  for (int round = 0; round < 150; ++round) {
    IndexConfig config;
    config.lines_per_checkpoint = pick({1, 2, 5, 64, 1024});
    config.bytes_per_checkpoint = pick({1, 50, 300, 4096, 1048576});
    config.long_line_bytes =
        pick({0, 1, 55, 61, 62, 63, 64, 200, 253, 255, 256, 4094, 4095, 4096, 1048576});
    // Some rounds keep every line at most about as long as a stretch or a short run, so that
    // the longest line stays just below the lengths the shortcuts need.
    const uint64_t cap =
        round % 3 ? ~uint64_t{0} : pick({59, 60, 61, 62, 63, 64, 252, 253, 254, 255, 256});
    std::string text;
    const size_t size = 2000 + random() % 30000;
    while (text.size() < size) {
      uint64_t length = 0;
      if (cap != ~uint64_t{0}) {
        length = random() % 3 ? cap - random() % 4 : random() % (cap + 1);
      } else {
        // [from, from + spread): empty, short, about a stretch, a short run, the longest run,
        // the long-line limit (when it is short enough), anything, usual.
        const uint64_t limit = config.long_line_bytes;
        const std::pair<uint64_t, uint64_t> kinds[] = {
            {0, 1},    {0, 12},    {58, 12},
            {250, 12}, {4088, 12}, {limit < 5000 ? limit - std::min<uint64_t>(limit, 2) : 30, 5},
            {0, 9000}, {20, 120}};
        const auto [from, spread] = kinds[random() % std::size(kinds)];
        length = from + random() % spread;
      }
      for (uint64_t i = 0; i < length; ++i) text += kBytes[random() % sizeof kBytes];
      if (random() % 4 == 0) text += '\r';
      text += '\n';
    }
    if (random() % 2) text.resize(text.size() - 1 - random() % 100);  // mostly no final feed
    std::vector<size_t> cuts;
    for (size_t at = random() % 300; at < text.size();
         at += 1 + random() % pick({70, 600, 5000, 70000}))
      cuts.push_back(at);
    if (!cuts.empty() && cuts[0] == 0) cuts.erase(cuts.begin());
    ASSERT_EQ(compare_scans(config, text, cuts), "") << "round " << round;
    for (int feed = 0; feed < 3; ++feed) {
      const size_t near = text.find('\n', random() % text.size());
      if (near == std::string::npos) continue;
      for (size_t cut = near >= 2 ? near - 2 : 0; cut <= near + 2 && cut < text.size(); ++cut)
        if (cut > 0)
          ASSERT_EQ(compare_scans(config, text, {cut}), "") << "round " << round << " cut " << cut;
    }
  }
}

class BlockSource final : public ByteSource {
 public:
  BlockSource(std::string bytes, uint64_t length, size_t most)
      : bytes_(std::move(bytes)), length_(length), most_(most) {}
  uint64_t len() const override { return length_; }
  Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override {
    if (fail_from && offset + count > *fail_from) return io_fail("the disk is gone");
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min({count, most_, static_cast<size_t>(bytes_.size() - offset)});
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  Io<SourceFingerprint> fingerprint() const override { return SourceFingerprint{len()}; }
  void remove_file(const std::filesystem::path&) override {}
  std::optional<uint64_t> fail_from;

 private:
  std::string bytes_;
  uint64_t length_;
  size_t most_;  // the most one read gives
};

// The index job reads blocks larger than its reads in parts: what it publishes is still the
// scan of whole blocks, also when reads come back short, the file ends early or a read fails.
TEST(LineScan, TheIndexJobGivesTheScanOfTheWholeFile) {
  std::mt19937_64 random(11);
  std::string text;
  while (text.size() < 700000)
    text += std::string(random() % (random() % 50 ? 200 : 6000), 'v') + "\n";
  text += "end without a feed";
  IndexConfig settings;
  settings.long_line_bytes = 5000;
  LineIndex expected = new_line_index(settings, text.size());
  reference_scan(expected, text);
  finish_index(expected);
  ASSERT_FALSE(expected.long_lines.empty());
  for (uint64_t block : {uint64_t{1000}, uint64_t{300000}, uint64_t{16777216}})
    for (size_t most : {size_t{333}, size_t{1} << 30}) {
      IndexConfig config = settings;
      config.scan_block_bytes = block;
      BlockSource source(text, text.size(), most);
      SharedIndex shared(new_line_index(config, text.size()));
      std::atomic<bool> stop{false};
      ErrorSlot errors;
      std::optional<LineIndex> completed;
      index_range(source, shared, stop, errors, config,
                  [&](const LineIndex& done) { completed = done; });
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(difference(shared.index, expected), "") << block << " " << most;
      ASSERT_TRUE(completed);
      EXPECT_EQ(difference(*completed, expected), "") << block << " " << most;
    }

  // A file shorter than its length ends the index where the bytes end.
  IndexConfig config = settings;
  config.scan_block_bytes = 300000;
  BlockSource shorter(text.substr(0, 500001), text.size(), 1 << 30);
  SharedIndex cut(new_line_index(config, text.size()));
  std::atomic<bool> stop{false};
  ErrorSlot errors;
  index_range(shorter, cut, stop, errors, config, {});
  LineIndex cut_expected = new_line_index(config, text.size());
  reference_scan(cut_expected, std::string_view(text).substr(0, 500001));
  finish_index(cut_expected);
  EXPECT_EQ(difference(cut.index, cut_expected), "");

  // A failed read leaves the index at the end of the last whole block, growing.
  BlockSource failing(text, text.size(), 1 << 30);
  failing.fail_from = 650000;
  SharedIndex partial(new_line_index(config, text.size()));
  index_range(failing, partial, stop, errors, config, {});
  EXPECT_EQ(errors.get(), "the disk is gone");
  LineIndex two_blocks = new_line_index(config, text.size());
  reference_scan(two_blocks, std::string_view(text).substr(0, 600000));
  EXPECT_EQ(difference(partial.index, two_blocks), "");
  EXPECT_FALSE(partial.index.complete);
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
