/*
 * Checks four parts of the large-file engine: text conversion in both directions, the texts and
 * keys of edit and search errors, the added-text store, and the local file source. The tests share
 * no state, and the two that need files create their own temporary folder. Inside the store and
 * source tests the order of steps matters, because cache limits, byte counters and pending
 * removals build on what ran before.
 */
#include "large/encodings.hpp"

#include <gtest/gtest.h>

#include "large/added_store.hpp"
#include "large/large_errors.hpp"
#include "large/local_source.hpp"
#include "large/test_files.hpp"

namespace uvo::large {
namespace {

TEST(Encodings, DecodeAndEncodeByTheTables) {
  struct Decode {
    Encoding encoding;
    std::string bytes;
    std::string text;
  };
  // The same byte 0x80 is the euro sign in Windows-1252 but the control character U+0080 in both
  // ISO encodings, hence C2 80 in UTF-8. In the last row C3 opens a two-byte sequence that 0x28
  // cannot continue, so it becomes U+FFFD and the "(" survives.
  for (const Decode& c :
       {Decode{Encoding::Windows1252, "\x80", "€"}, Decode{Encoding::Iso8859_1, "\x80", "\xC2\x80"},
        Decode{Encoding::Iso8859_15, "\x80", "\xC2\x80"}, Decode{Encoding::Iso8859_15, "\xA4", "€"},
        Decode{Encoding::Windows1252, "\x81", "\xC2\x81"},
        Decode{Encoding::Utf8, "\xC3\x28", "\xEF\xBF\xBD("}})
    EXPECT_EQ(decode_text(c.encoding, c.bytes), c.text) << encoding_label(c.encoding);

  struct Encode {
    Encoding encoding;
    std::string text;
    std::string bytes;
    std::optional<char32_t> unencodable;
  };
  // Encoding stops at the first character the target lacks and reports it: "a€b" gives only "a",
  // without the "b". ISO-8859-15 has the euro at A4, where ISO-8859-1 has "¤", so "¤" cannot be
  // written there.
  for (const Encode& c :
       {Encode{Encoding::Windows1252, "é", "\xE9", {}},
        Encode{Encoding::Iso8859_1, "a€b", "a", U'€'},
        Encode{Encoding::Iso8859_15, "€", "\xA4", {}}, Encode{Encoding::Iso8859_15, "¤", "", U'¤'},
        Encode{Encoding::Windows1252, "€", "\x80", {}},
        Encode{Encoding::Windows1252, "ÿ", "\xFF", {}},
        Encode{Encoding::Iso8859_1, "ÿ", "\xFF", {}},
        Encode{Encoding::Iso8859_15, "ÿ", "\xFF", {}}}) {
    // Fresh for each case, so a character reported by an earlier row cannot satisfy a later one.
    std::optional<char32_t> slot;
    EXPECT_EQ(encode_text(c.encoding, c.text, slot), c.bytes) << c.text;
    EXPECT_EQ(slot, c.unencodable) << c.text;
  }
  EXPECT_EQ(encoding_from_label("iso-8859-15"), Encoding::Iso8859_15);
  // A common alias is not enough; an unknown label gives no encoding rather than a default.
  EXPECT_EQ(encoding_from_label("latin1"), std::nullopt);
}

TEST(LargeErrors, TextsAndKeys) {
  const EditError euro = EditError::unencodable(U'€');
  EXPECT_EQ(euro.text(), "€");
  EXPECT_STREQ(euro.key(), "edit.unencodable");
  EXPECT_STREQ(EditError::from_io(IoError::from_errno(28)).key(), "io");
  EXPECT_EQ(EditError::saving().text(), "undo and redo wait for the save");
  const SearchError read{SearchError::Kind::Read, "Input/output error (os error 5)"};
  EXPECT_EQ(read.text(), "read error: Input/output error (os error 5)");
  EXPECT_STREQ(read.key(), "io");
  EXPECT_EQ((SearchError{SearchError::Kind::InvalidRegex, "missing )"}).text(),
            "invalid regular expression: missing )");
  EXPECT_STREQ((SearchError{SearchError::Kind::MatchesEmpty, ""}).key(), "search.matchesEmpty");
}

TEST(AddedStore, CacheTrimsToHalfTheLimitAndReadsFallBackToTheFile) {
  testing::TempDir dir;
  AddedStore store(*create_truncated(dir.path() / "added.bin"));
  ASSERT_EQ(*store.append("0123456789"), 0u);
  // Ten bytes exceed the limit of 4, so the cache shrinks to half of it, the last 2 bytes, and
  // starts at 10 - 2 = 8.
  store.set_cache_limit(4);
  EXPECT_EQ(store.cache_bytes(), 2u);
  EXPECT_EQ(store.cache_start(), 8u);
  char buffer[16] = {};
  // A read that straddles the cache start takes its head from added.bin.
  ASSERT_EQ(*store.read(6, buffer, 16), 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Reading exactly at the end succeeds with zero bytes.
  EXPECT_EQ(*store.read(10, buffer, 4), 0u);
  EXPECT_EQ(*store.count_line_breaks(0, 10), 0u);
  // Half of 1 rounds down to 0, so the next read must come entirely from the file.
  store.set_cache_limit(1);
  EXPECT_EQ(store.cache_bytes(), 0u);
  ASSERT_EQ(*store.read(0, buffer, 3), 3u);

  AddedStore memory;
  ASSERT_TRUE(memory.append("abc"));
  // A store without a file has no other copy of its text, so even a limit of 0 must drop nothing.
  memory.set_cache_limit(0);
  EXPECT_EQ(memory.cache_bytes(), 3u);
  EXPECT_NE(session_folder_name(), session_folder_name());
}

TEST(LocalFileSource, BlockCacheAndBounds) {
  testing::TempDir dir;
  std::string bytes(20 * 65536, '\0');
  // The pattern repeats after 256 bytes, so a read shifted by one byte cannot match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto source = *LocalFileSource::open(dir.write("f", bytes));
  char buffer[8192];
  EXPECT_EQ(*source->read_at(bytes.size(), buffer, 10), 0u);
  ASSERT_EQ(*source->read_at(bytes.size() - 3, buffer, 10), 3u);
  // The reads above already count, so the checks below compare differences.
  const uint64_t before = source->bytes_from_disk();
  // Inside one aligned block: cached (one block read); crossing a boundary: read directly.
  ASSERT_EQ(*source->read_at(65536 - 4096, buffer, 4096), 4096u);
  ASSERT_EQ(*source->read_at(65536 - 4096, buffer, 4096), 4096u);
  EXPECT_EQ(source->bytes_from_disk() - before, 65536u);
  // Bytes 61441 to 65536 reach one byte into the second block, so exactly the 4096 requested bytes
  // are added.
  ASSERT_EQ(*source->read_at(65536 - 4095, buffer, 4096), 4096u);
  EXPECT_EQ(source->bytes_from_disk() - before, 65536u + 4096u);
  EXPECT_EQ(std::string(buffer, 4096), bytes.substr(65536 - 4095, 4096));

  auto other = dir.write("other", "short");
  EXPECT_EQ(source->move_reads(other).error().text(), "the copy is not the same size");
  const auto doomed = dir.write("doomed", "x");
  // Removal waits while the source lives: the file stays and counts as in use until the reset
  // below.
  source->remove_file(doomed);
  EXPECT_TRUE(std::filesystem::exists(doomed));
  EXPECT_TRUE(LocalFileSource::in_use(doomed));
  source.reset();
  EXPECT_FALSE(std::filesystem::exists(doomed));
  EXPECT_FALSE(LocalFileSource::in_use(doomed));
}

}  // namespace
}  // namespace uvo::large
