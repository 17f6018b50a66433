/*
 * Checks label lookup, decoding and encoding through rows of known answers: a label is resolved to
 * an id, and that id goes to decode_bytes or encode_text. The clean rows run both ways, while the
 * malformed rows and those where ICU and the standard differ only decode, since their replacement
 * characters cannot lead back to the input bytes. Encoder refusals have their own table, and one
 * long text tests what short rows cannot reach. No state passes between tests.
 */
#include "core/text/encoding.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(EncodingLabels, ResolveByTheStandardsRules) {
  struct Case {
    const char* label;
    const char* name;  // null: no encoding
  };
  // White space is trimmed at the ends only, so " utf-8 " resolves but "utf 8" does not. Several
  // labels may share one encoding, hence the name differs from the label in many rows.
  const Case cases[] = {
      {"utf-8", "utf-8"},          {"UTF8", "utf-8"},           {" utf-8 ", "utf-8"},
      {"\tunicode-1-1-utf-8\n", "utf-8"},                       {"utf-16", "utf-16le"},
      {"UTF-16BE", "utf-16be"},    {"latin1", "windows-1252"}, {"iso-8859-1", "windows-1252"},
      {"ascii", "windows-1252"},   {"SJIS", "shift_jis"},      {"windows-31j", "shift_jis"},
      {"gb2312", "gbk"},           {"GB18030", "gb18030"},     {"big5-hkscs", "big5"},
      {"ks_c_5601-1987", "euc-kr"}, {"iso-2022-kr", "replacement"},
      {"iso-8859-9", "windows-1254"}, {"tis-620", "windows-874"}, {"koi8-ru", "koi8-u"},
      {"logical", "iso-8859-8-i"}, {"x-user-defined", "x-user-defined"},
      {"", nullptr},               {"klingon", nullptr},        {"utf 8", nullptr},
      {"utf-32", nullptr},
  };
  for (const auto& c : cases) {
    auto id = encoding_for_label(c.label);
    if (!c.name) {
      EXPECT_FALSE(id) << c.label;
    } else {
      // Stops the test here, because the next line dereferences the optional.
      ASSERT_TRUE(id) << c.label;
      EXPECT_EQ(encoding_name(*id), c.name) << c.label;
    }
  }
}

// Known byte strings of the legacy encodings, both ways.
TEST(EncodingConversion, DecodesAndEncodesKnownBytes) {
  struct Case {
    const char* label;
    // A std::string rather than a pointer, so that UTF-16 rows can hold zero bytes. Such rows pass
    // their length, since construction from a bare literal would stop at the first zero.
    std::string bytes;
    std::string text;
  };
  // Every row must hold the exact bytes the encoder writes, not merely bytes that decode to the
  // text; the iso-2022-jp row therefore ends with the escape back to ASCII. In the utf-16le row 3D
  // D8 00 DE is the pair D83D DE00, which gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  const Case cases[] = {
      {"windows-1252", "\x80\xE9\x9F", "\u20AC\u00E9\u0178"},
      {"windows-1252", "\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
      {"iso-8859-2", "\xA1\xB1", "\u0104\u0105"},
      {"iso-8859-7", "\xA4\xE1", "\u20AC\u03B1"},
      {"iso-8859-15", "\xA4", "\u20AC"},
      {"windows-1251", "\xC0\xFF", "\u0410\u044F"},
      {"koi8-r", "\xC1", "\u0430"},
      {"koi8-u", "\xAE\xBE", "\u045E\u040E"},
      {"ibm866", "\x80", "\u0410"},
      {"macintosh", "\x80\xDB", "\u00C4\u20AC"},
      {"windows-874", "\xA1\x80", "\u0E01\u20AC"},
      {"windows-1255", "\xCA\xE0", "\u05BA\u05D0"},
      {"x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
      {"shift_jis", "\x93\xFA\x96\x7B\x8C\xEA\x5C", "\u65E5\u672C\u8A9E\\"},
      {"euc-jp", "\xC6\xFC\xCB\xDC\xB8\xEC", "\u65E5\u672C\u8A9E"},
      {"iso-2022-jp", "\x1B\x24\x42\x46\x7C\x4B\x5C\x1B\x28\x42", "\u65E5\u672C"},
      {"gbk", "\xD6\xD0\xCE\xC4\x80", "\u4E2D\u6587\u20AC"},
      {"gb18030", "\x81\x30\x81\x30", "\u0080"},
      {"big5", "\xA4\xA4\xA4\xE5", "\u4E2D\u6587"},
      {"euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE", "\uD55C\uAD6D\uC5B4"},
      {"utf-16le", std::string("a\0\x3D\xD8\x00\xDE", 6), "a\U0001F600"},
      {"utf-16be", std::string("\0a\xD8\x3D\xDE\x00", 6), "a\U0001F600"},
  };
  for (const auto& c : cases) {
    auto id = encoding_for_label(c.label);
    ASSERT_TRUE(id) << c.label;
    bool lossy = false;
    EXPECT_EQ(decode_bytes(*id, c.bytes, lossy), c.text) << c.label;
    EXPECT_FALSE(lossy) << c.label;
    char32_t bad = 0;
    auto encoded = encode_text(*id, c.text, bad);
    ASSERT_TRUE(encoded) << c.label << " stopped at U+" << std::hex << static_cast<uint32_t>(bad);
    EXPECT_EQ(*encoded, c.bytes) << c.label;
  }
}

TEST(EncodingConversion, LongInputsKeepCharactersBeyondTheBasicPlane) {
  // Enough four-byte gb18030 characters to cross the converter's buffer several times, shifted
  // by one unit so that a surrogate pair straddles a buffer's end.
  std::string text = "a";
  // Makes 140001 UTF-16 units with the leading "a", and each pair starts at an odd offset, so a
  // buffer of even length ends inside one.
  for (int i = 0; i < 70000; ++i) text += "\U0001F600";
  char32_t bad = 0;
  auto bytes = encode_text(EncodingId::Gb18030, text, bad);
  ASSERT_TRUE(bytes);
  bool lossy = false;
  std::string decoded = decode_bytes(EncodingId::Gb18030, *bytes, lossy);
  // Compares inside EXPECT_TRUE so that a failure prints two sizes instead of two strings of
  // 280001 bytes.
  EXPECT_TRUE(decoded == text) << "decoded " << decoded.size() << " bytes of " << text.size();
  EXPECT_FALSE(lossy);
}

TEST(EncodingConversion, MalformedBytesBecomeReplacementCharacters) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  // A bad sequence must not swallow what follows: C3 lacks its continuation byte, so it alone is
  // replaced and "(" survives. Input that ends inside a unit, like the odd third byte of UTF-16,
  // counts as one error, and the replacement encoding yields one for the whole input.
  const Case cases[] = {
      {"utf-8", "\xC3\x28", "\uFFFD("},
      {"iso-8859-3", "a\xA5", "a\uFFFD"},
      {"shift_jis", "\x93", "\uFFFD"},
      {"utf-16le", std::string("a\0b", 3), "a\uFFFD"},
      {"utf-16le", std::string("\x00\xDC", 2), "\uFFFD"},
      {"replacement", "anything", "\uFFFD"},
  };
  for (const auto& c : cases) {
    bool lossy = false;
    EXPECT_EQ(decode_bytes(*encoding_for_label(c.label), c.bytes, lossy), c.text) << c.label;
    EXPECT_TRUE(lossy) << c.label;
  }
}

// Bytes where ICU's converters and the standard part ways; the full check against the standard
// is whatwg_test.cpp.
TEST(EncodingConversion, DecodesWhereIcuDiffersAsTheStandard) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  // The number of U+FFFD matters as much as their presence. For gb18030, 81 30 41 fails at the
  // third byte; only 81 is replaced, and 30 41 is read again as "0A".
  const Case cases[] = {
      {"windows-874", "\xDB\xDE\xFC", "\uFFFD\uFFFD\uFFFD"},
      {"windows-1253", "\xAA", "\uFFFD"},
      {"iso-8859-16", "\x80\x9F\xA1", "\u0080\u009F\u0104"},
      {"shift_jis", "\x7F\x1A\x1C", "\x7F\x1A\x1C"},
      {"euc-jp", "\x8C", "\uFFFD"},
      {"euc-kr", "\xB0\x40", "\uFFFD@"},   // the ASCII byte after a bad lead is kept
      {"big5", "\xA4\x81", "\uFFFD"},      // one error for the pair, not two
      {"big5", "\x88\x62", "\u00CA\u0304"},  // a pointer that stands for two characters
      {"euc-jp", "\xB0\x80", "\uFFFD"},
      {"gb18030", "\x81\x30\x41", "\uFFFD0A"},
      {"iso-2022-jp", "\x1B$B0!\x1B(BA", "\u4E9CA"},
      {"iso-2022-jp", "\x1B(B\x1B(JA", "\uFFFDA"},  // two escapes with nothing between
  };
  for (const auto& c : cases) {
    // Passed but not checked, as the table mixes malformed rows with valid ones such as
    // iso-8859-16.
    bool lossy = false;
    EXPECT_EQ(decode_bytes(*encoding_for_label(c.label), c.bytes, lossy), c.text) << c.label;
  }
}

TEST(EncodingConversion, ReportsTheFirstUnencodableCharacter) {
  struct Case {
    const char* label;
    std::string text;
    char32_t bad;
  };
  // The first row has two characters windows-1252 lacks and must report the earlier, U+4E2D.
  // U+0080 fails in gbk because byte 80 stands for the euro sign there.
  const Case cases[] = {
      {"windows-1252", "ab\u4E2D\u6587", 0x4E2D},
      {"windows-1252", "\U0001F600", 0x1F600},
      {"iso-8859-2", "\u20AC", 0x20AC},
      {"gbk", "\u0080", 0x0080},
      {"shift_jis", "x\u0E01", 0x0E01},
      {"euc-kr", "\u05D0", 0x05D0},
      {"x-user-defined", "\u00E9", 0x00E9},
  };
  for (const auto& c : cases) {
    // Reset for each row, so a value left by the previous one cannot satisfy the check.
    char32_t bad = 0;
    EXPECT_FALSE(encode_text(*encoding_for_label(c.label), c.text, bad)) << c.label;
    EXPECT_EQ(bad, c.bad) << c.label;
  }
  char32_t bad = 0;
  // The replacement encoding only refuses to decode; encoding gives the UTF-8 bytes unchanged.
  EXPECT_EQ(encode_text(*encoding_for_label("iso-2022-kr"), "\u00E9", bad), "\u00E9");
  // Where the standard's encoders differ from a plain table.
  EXPECT_EQ(encode_text(EncodingId::ShiftJis, "\u00A5\u203E", bad), "\x5C\x7E");
  EXPECT_EQ(encode_text(EncodingId::Gbk, "\u20AC", bad), "\x80");
  EXPECT_FALSE(encode_text(EncodingId::Gb18030, "\uE5E5", bad));
}

}  // namespace
}  // namespace uvo
