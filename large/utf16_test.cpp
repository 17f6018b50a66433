#include "large/utf16.hpp"

#include <gtest/gtest.h>

#include "large/test_files.hpp"
#include "platform/file_io.hpp"

namespace uvo::large {
namespace {

// Each ASCII letter followed (little-endian) or preceded (big-endian) by a zero byte.
std::string ascii_units(size_t count, bool big_endian) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const char letter = static_cast<char>('a' + i % 26);
    out += big_endian ? std::string{'\0', letter} : std::string{letter, '\0'};
  }
  return out;
}

TEST(Utf16, Sniffing) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Utf16Kind> kind;
  };
  std::string sixty_nine = ascii_units(100, false);
  for (size_t u = 0; u < 31; ++u) sixty_nine[2 * u + 1] = 'x';
  const Case cases[] = {
      {"mark only", "\xFF\xFE", Utf16Kind{false, true}},
      {"big-endian mark", "\xFE\xFF", Utf16Kind{true, true}},
      {"63 bytes", ascii_units(31, false) + "a", std::nullopt},
      {"64 bytes little-endian", ascii_units(32, false), Utf16Kind{false, false}},
      {"64 bytes big-endian", ascii_units(32, true), Utf16Kind{true, false}},
      {"69 percent", sixty_nine, std::nullopt},
      {"all zero", std::string(128, '\0'), std::nullopt},
      {"ascii", std::string(200, 'a'), std::nullopt},
      {"one byte", "a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_utf16(dir.write("f", c.bytes)), c.kind) << c.name;
  // 70 % of the units with a zero second byte is enough.
  std::string seventy_exact = ascii_units(100, false);
  for (size_t u = 0; u < 30; ++u) seventy_exact[2 * u + 1] = 'x';
  EXPECT_EQ(sniff_utf16(dir.write("f", seventy_exact)), (Utf16Kind{false, false}));
  EXPECT_EQ(sniff_utf16(dir.path() / "missing"), std::nullopt);
}

TEST(Utf16, ConversionsThereAndBack) {
  testing::TempDir dir;
  // "a€😀" in UTF-16LE with a mark: the emoji is a surrogate pair.
  const std::string le = std::string(
      "\xFF\xFE"
      "a\0\xAC\x20\x3D\xD8\x00\xDE",
      10);
  const auto source = dir.write("le.txt", le);
  ASSERT_TRUE(decode_utf16_file(source, dir.path() / "utf8", false, true));
  EXPECT_EQ(*read_regular_file(dir.path() / "utf8"), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
  ASSERT_TRUE(convert_utf16(dir.path() / "utf8", dir.path() / "back", false, true));
  EXPECT_EQ(*read_regular_file(dir.path() / "back"), le);
  ASSERT_TRUE(convert_utf16(dir.path() / "utf8", dir.path() / "be", true, false));
  EXPECT_EQ(*read_regular_file(dir.path() / "be"), std::string("\0a\x20\xAC\xD8\x3D\xDE\x00", 8));

  // A lone last byte and a lone surrogate decode to U+FFFD; invalid UTF-8 encodes as FFFD.
  dir.write("odd", std::string("a\0\x00\xD8"
                               "b\0c",
                               7));
  ASSERT_TRUE(decode_utf16_file(dir.path() / "odd", dir.path() / "odd8", false, false));
  EXPECT_EQ(*read_regular_file(dir.path() / "odd8"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  dir.write("bad8", "a\xFF");
  ASSERT_TRUE(convert_utf16(dir.path() / "bad8", dir.path() / "bad16", false, false));
  EXPECT_EQ(*read_regular_file(dir.path() / "bad16"), std::string("a\0\xFD\xFF", 4));
}

TEST(Utf16, CharactersAcrossPieceBorders) {
  testing::TempDir dir;
  // A three-byte character straddles the first 1 MiB piece of the UTF-8 reader, and a
  // surrogate pair the fourth piece of the UTF-16 reader on the way back.
  std::string utf8(1048575, 'x');
  utf8 += "\xE2\x82\xAC";
  utf8 += std::string(1048575, 'y') + "\xF0\x9F\x98\x80";
  const auto source = dir.write("u8", utf8);
  ASSERT_TRUE(convert_utf16(source, dir.path() / "u16", false, false));
  ASSERT_TRUE(decode_utf16_file(dir.path() / "u16", dir.path() / "again", false, false));
  EXPECT_EQ(*read_regular_file(dir.path() / "again"), utf8);
}

}  // namespace
}  // namespace uvo::large
