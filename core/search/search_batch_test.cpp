#include "core/search/search_batch.hpp"

#include <gtest/gtest.h>

#include "tests/support/search_batch.hpp"

namespace uvo {
namespace {

using testing_support::read_search_batch;
using testing_support::search_batch_json;

LineExcerpt excerpt(std::string text, std::vector<std::pair<uint32_t, uint32_t>> ranges,
                    uint32_t offset = 0) {
  return LineExcerpt{std::move(text), std::move(ranges), offset};
}

TEST(SearchBatch, CarriesEveryFileAndLineAsTheyWereAdded) {
  struct File {
    std::string path;
    std::vector<std::pair<uint64_t, LineExcerpt>> lines;
  };
  const std::vector<File> files = {
      {"/p/a.txt", {{1, excerpt("one needle", {{4, 10}})}, {7, excerpt("needle needle", {{0, 6}, {7, 13}})}}},
      // Characters of 2, 3 and 4 bytes (the last two UTF-16 units), a byte-order mark first,
      // an empty text, an offset into a long line and a line number past 32 bits.
      {"/p/caf\xC3\xA9.txt", {{2, excerpt("\xEF\xBB\xBFz\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80x", {{5, 6}}, 1200)},
                               {3, excerpt("", {})},
                               {(uint64_t{1} << 32) + 5, excerpt("x", {{0, 1}})}}},
      {"/p/caf\xE9.bin", {{4, excerpt("y", {{0, 1}})}}},  // a name that is not UTF-8
  };
  SearchBatch batch;
  Json expected = Json::array();
  for (const auto& f : files) {
    FileMatches m;
    for (const auto& [line, e] : f.lines) {
      m.add(line, e);
      Json ranges = Json::array();
      for (auto [a, b] : e.ranges) ranges.push_back(Json::array({a, b}));
      expected.push_back(
          Json{{"path", f.path}, {"line", line}, {"text", e.text}, {"ranges", ranges}, {"offset", e.offset}});
    }
    batch.add(f.path, m);
  }
  batch.add_limited("/p/slow.txt");
  ASSERT_FALSE(batch.empty());
  Json read = search_batch_json(batch.take());
  EXPECT_EQ(read["matches"], expected);
  EXPECT_EQ(read["limited"], Json::array({"/p/slow.txt"}));
  EXPECT_TRUE(batch.empty());

  // Taken, the batch starts afresh; a batch of limited files only has no matches.
  batch.add_limited("/p/other.txt");
  EXPECT_EQ(search_batch_json(batch.take()).dump(),
            R"({"kind":"batch","matches":[],"limited":["/p/other.txt"]})");
  FileMatches one;
  one.add(9, excerpt("z", {{0, 1}}));
  batch.add("/q", one);
  EXPECT_FALSE(search_batch_json(batch.take()).contains("limited"));
}

TEST(StreamedBatch, MakesAnEntryOfEachRunOfAFilesLinesAndCutsALongRunIntoParts) {
  StreamedBatch batch("ssh://c1");
  EXPECT_TRUE(batch.empty());
  std::vector<std::string> expected;
  auto add = [&](const std::string& path, uint64_t line, const std::string& text) {
    batch.add(path, line, excerpt(text, {{0, 1}}));
    expected.push_back("ssh://c1" + path + ":" + std::to_string(line) + ":" + text);
  };
  add("/s/a", 1, "a1");
  add("/s/a", 2, "a2");
  add("/s/b\xE9", 1, "b\xC3\xA9");
  add("/s/a", 5, "a5");  // the same file again later: an entry of its own
  const std::string long_text(1000, 'x');
  const size_t big_lines = kFilePartBytes * 5 / 2 / long_text.size();
  for (size_t i = 1; i <= big_lines; ++i) add("/s/big", i, long_text);
  EXPECT_FALSE(batch.empty());

  std::vector<size_t> entry_bytes;
  Json read = read_search_batch(batch.take(), &entry_bytes);
  std::vector<std::string> lines;
  for (const Json& m : read["matches"])
    lines.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<uint64_t>()) + ":" +
                    m["text"].get<std::string>());
  EXPECT_TRUE(lines == expected) << lines.size() << " lines of " << expected.size();
  // a, b, a, then the long run in three parts, each closed at the line that fills it.
  ASSERT_EQ(entry_bytes.size(), 6u);
  EXPECT_EQ(std::vector<size_t>(entry_bytes.begin(), entry_bytes.begin() + 3), (std::vector<size_t>{4, 3, 2}));
  const size_t part = (kFilePartBytes + long_text.size() - 1) / long_text.size() * long_text.size();
  EXPECT_EQ(entry_bytes[3], part);
  EXPECT_EQ(entry_bytes[4], part);
  EXPECT_EQ(entry_bytes[5], big_lines * long_text.size() - 2 * part);

  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.take(), "");
  add("/s/c", 1, "c");
  batch.clear();
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace uvo
