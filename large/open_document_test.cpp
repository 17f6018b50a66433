/*
 * Tests opening against real temporary files: reuse and rejection of cached indexes, repair of
 * save leftovers, and encoding detection from samples. The cache tests share one process-wide
 * cache folder but keep their documents in folders of their own. The repair test builds the
 * leftovers by hand under the names the opening code searches for, then checks both the restored
 * text and which files remain. The encoding cases place special bytes at sample borders.
 */
#include "large/open_document.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "large/index_cache.hpp"
#include "large/local_source.hpp"
#include "large/test_files.hpp"
#include "tests/support/waiting.hpp"

namespace uvo::large {
namespace {

using testing::TempDir;

// A failed ASSERT leaves only this function, so the caller wraps the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void wait_complete(LargeSession& session) {
  ASSERT_TRUE(testing_support::eventually([&] { return document_status(session).complete; }))
      << "the document was never indexed";
}

std::string lines_of(size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(bytes);
  return text;
}

// The cache folder is process-wide and set once, so every cache case shares this one.
const std::filesystem::path& cache_folder() {
  static TempDir dir;
  // The comma expression runs the setter once, when the static is initialised on the first call.
  static bool set = (set_index_cache_folder(dir.path() / "LineIndex"), true);
  (void)set;
  return dir.path();
}

TEST(IndexCache, ReopeningReadsOnlyTheSamples) {
  const auto folder = cache_folder() / "LineIndex";
  TempDir dir;
  // Exactly the smallest size that is cached.
  const std::string text = lines_of(kCachedFileMinBytes);
  const auto file = dir.write("big.log", text);
  auto first = *open_document(file, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(wait_complete(*first));
  const auto cached = folder / cache_file_name(file);
  // Waited for separately, since a complete index does not mean that its cache file is already
  // there.
  ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(cached); }))
      << "the index was never cached";
  const StatusRecord indexed = document_status(*first);
  first.reset();

  auto again = *open_document(file, std::nullopt);
  // Read without waiting: being complete right after opening shows that the index came from the
  // cache.
  const StatusRecord reopened = document_status(*again);
  EXPECT_TRUE(reopened.complete);
  EXPECT_EQ(reopened.line_count, indexed.line_count);
  EXPECT_EQ(reopened.longest_line, indexed.longest_line);
  auto* source = dynamic_cast<LocalFileSource*>(again->source.get());
  ASSERT_NE(source, nullptr);
  // The limit is 2162688 bytes: one 64 KiB block and two pieces of 1 MiB.
  EXPECT_LE(source->bytes_from_disk(), 65536u + 2 * 1048576u);
  // The outer dereference order unwraps a possible read error first, then a line that may not be
  // found.
  EXPECT_EQ(**line_start(again->index->index, 1000, reader_of(*source)), text.find("line 1000\n"));
  again.reset();

  // A new modified time (same bytes) makes the cache file invalid: it is deleted.
  std::filesystem::last_write_time(file,
                                   std::filesystem::last_write_time(file) - std::chrono::hours(1));
  // Taken after the time change, so it no longer matches the one stored with the index.
  Fingerprint print = *take_fingerprint(file);
  EXPECT_FALSE(read_index_cache(file, print, kLocalIndexConfig));
  EXPECT_FALSE(std::filesystem::exists(cached));
}

TEST(IndexCache, InvalidFilesAreDeletedAndSmallFilesNeverCached) {
  const auto folder = cache_folder() / "LineIndex";
  TempDir dir;
  const auto file = dir.write("x.log", "a\nb\n");
  Fingerprint print = *take_fingerprint(file);
  // The file has only 4 bytes; the raised size in the fingerprint, with an index of that length,
  // is enough to get a cache file without writing a large document.
  print.size = kCachedFileMinBytes;
  LineIndex index = new_line_index(kLocalIndexConfig, print.size);
  scan_lines(index, std::string(print.size, 'a'));
  finish_index(index);
  write_index_cache(file, print, index);
  const auto cached = folder / cache_file_name(file);
  ASSERT_TRUE(std::filesystem::exists(cached));
  EXPECT_TRUE(read_index_cache(file, print, kLocalIndexConfig));
  // Other checkpoint values, another spelling of the path: invalid and deleted.
  IndexConfig other = kLocalIndexConfig;
  other.lines_per_checkpoint = 512;
  EXPECT_FALSE(read_index_cache(file, print, other));
  EXPECT_FALSE(std::filesystem::exists(cached));

  // One byte below the limit. The earlier cache file was just deleted, so finding none afterwards
  // proves that nothing was written.
  Fingerprint small = print;
  small.size = kCachedFileMinBytes - 1;
  LineIndex tiny = new_line_index(kLocalIndexConfig, small.size);
  scan_lines(tiny, std::string(small.size, 'a'));
  finish_index(tiny);
  write_index_cache(file, small, tiny);
  EXPECT_FALSE(std::filesystem::exists(cached));
  // Paths that differ only in case get different cache files, also for letters outside ASCII.
  EXPECT_NE(cache_file_name("/A/Σ"), cache_file_name("/a/σ"));
  EXPECT_EQ(cache_file_name("").size(), 20u);
}

TEST(OpenDocument, RepairsWhatAnInterruptedSaveLeft) {
  TempDir dir;
  // An in-place rewrite: the marker names the copy, with a line feed after it.
  const auto file = dir.write("data.txt", "half-written");
  dir.write(".data.txt.uvo-code-copy-0000aaaa", "the whole old content\n");
  dir.write(".data.txt.uvo-code-inplace-0000aaaa", ".data.txt.uvo-code-copy-0000aaaa\n");
  auto session = *open_document(file, std::nullopt);
  // The range reaches past the end and gives just the text there is. The restored content replaces
  // "half-written" completely.
  EXPECT_EQ(*text_of_range(*session, 0, 100), "the whole old content\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".data.txt.uvo-code-copy-0000aaaa"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".data.txt.uvo-code-inplace-0000aaaa"));

  // A marker with a slash restores nothing and is deleted.
  dir.write(".data.txt.uvo-code-inplace-1", "../.data.txt.uvo-code-copy-1");
  // The marker's text does not start with the copy prefix, so it is skipped, and the opening still
  // succeeds.
  ASSERT_TRUE(open_document(file, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".data.txt.uvo-code-inplace-1"));

  // A missing file comes back from its newest backup; the older one stays.
  const auto gone = dir.path() / "gone.txt";
  const auto old_backup = dir.write(".gone.txt.uvo-code-bak-1", "old");
  dir.write(".gone.txt.uvo-code-bak-2", "new");
  // Makes the first backup an hour older, so the choice does not depend on how fast the two were
  // written.
  std::filesystem::last_write_time(
      old_backup, std::filesystem::last_write_time(old_backup) - std::chrono::hours(1));
  auto restored = *open_document(gone, std::nullopt);
  EXPECT_EQ(*text_of_range(*restored, 0, 10), "new");
  EXPECT_TRUE(std::filesystem::exists(old_backup));

  // With neither a file nor a backup, the opening fails.
  EXPECT_FALSE(open_document(dir.path() / "missing.txt", std::nullopt));
}

TEST(EncodingDetection, SamplesDecide) {
  TempDir dir;
  struct Case {
    std::string bytes;
    Encoding encoding;
    uint64_t bom;
  };
  // 1048576 bytes ending in the first half of a two-byte character. Alone it is not valid UTF-8;
  // followed by "\xA9" the same character is whole and merely crosses the 1 MiB mark.
  std::string cut = std::string(1048575, 'a') + "\xC3";
  std::string twenty(2 << 20, 'a');
  std::string twenty_bad = twenty;
  twenty_bad[(2 << 20) / 17 * 3 + 10] = '\xE9';  // inside the third window
  std::string window_in_char = twenty;
  // w is 2097152 / 17 = 123361. The four-byte character covers 123360 to 123363, so a window
  // starting at w begins with its second byte, which must not count as an error.
  const size_t w = (2 << 20) / 17;
  window_in_char.replace(w - 1, 4, "\xF0\x9F\x98\x80");  // window starts on a continuation byte
  // A full mark decides for UTF-8 even with an invalid byte after it, while two of its three bytes
  // do not count as a mark.
  const Case cases[] = {
      {"", Encoding::Utf8, 0},
      {"\xEF\xBB", Encoding::Windows1252, 0},
      {"\xEF\xBB\xBFok \xE9", Encoding::Utf8, 3},
      {"caf\xC3\xA9", Encoding::Utf8, 0},
      {"caf\xE9", Encoding::Windows1252, 0},
      {cut, Encoding::Windows1252, 0},
      {cut + "\xA9 more", Encoding::Utf8, 0},
      {twenty_bad, Encoding::Windows1252, 0},
      {window_in_char, Encoding::Utf8, 0},
  };
  for (const Case& c : cases) {
    auto source = *LocalFileSource::open(dir.write("sample", c.bytes));
    const Detected found = detect_encoding(*source);
    EXPECT_EQ(found.encoding, c.encoding) << c.bytes.size();
    EXPECT_EQ(found.bom_len, c.bom) << c.bytes.size();
  }
}

}  // namespace
}  // namespace uvo::large
