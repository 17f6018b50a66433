/*
 * Checks the codec from both ends: bytes to text with its encoding, mark and line ending, and text
 * to bytes with the error messages. Most tests walk a table of cases and print the input or label
 * on failure, so a new case is usually one more row. The first tests pin exact results for small
 * inputs and limits. The last two encode sample sentences into legacy encodings and decode them
 * without a label, so they exercise the detector and the converters together.
 */
#include "core/text/text_codec.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(DecodeFileText, FindsEncodingMarkAndLineEnding) {
  struct Case {
    std::string bytes;
    std::string text, encoding;
    bool bom, lossy;
    std::optional<LineEnding> ending;
  };
  // Literals are split after a hex escape, as in "\xBF" "a", because the escape would otherwise
  // swallow the following hex digit. Inputs with zero bytes carry an explicit length, since a
  // plain literal would end at the first zero. In the five-byte UTF-16BE row, 00 61 gives "a" and
  // the lone last 00 has no partner, so it becomes U+FFFD and sets lossy.
  const Case cases[] = {
      {"", "", "utf-8", false, false, std::nullopt},
      {"a\r\nb\nc", "a\r\nb\nc", "utf-8", false, false, LineEnding::Crlf},
      {"a\nb\r\n", "a\nb\r\n", "utf-8", false, false, LineEnding::Lf},
      {"a\rb", "a\rb", "utf-8", false, false, LineEnding::Cr},
      {"ab\r", "ab\r", "utf-8", false, false, LineEnding::Cr},
      {"\xEF\xBB\xBF" "a\n", "a\n", "utf-8", true, false, LineEnding::Lf},
      {"\xEF\xBB\xBF\xFF" "a", "\uFFFD" "a", "utf-8", true, true, std::nullopt},
      {"\xFF\xFE", "", "utf-16le", true, false, std::nullopt},
      {std::string("\xFF\xFE" "a\0\r\0\n\0", 8), "a\r\n", "utf-16le", true, false, LineEnding::Crlf},
      {std::string("\xFE\xFF\0a\0", 5), "a\uFFFD", "utf-16be", true, true, std::nullopt},
      {"caf\xE9 cr\xE8me br\xFBl\xE9" "e\n", "caf\u00E9 cr\u00E8me br\u00FBl\u00E9" "e\n",
       "windows-1252", false, false, LineEnding::Lf},
  };
  for (const auto& c : cases) {
    DecodedText d = decode_file_text(c.bytes);
    EXPECT_EQ(d.text, c.text) << c.bytes;
    EXPECT_EQ(d.encoding, c.encoding) << c.bytes;
    EXPECT_EQ(d.bom, c.bom) << c.bytes;
    EXPECT_EQ(d.lossy, c.lossy) << c.bytes;
    EXPECT_EQ(d.line_ending, c.ending) << c.bytes;
  }
}

TEST(DecodeFileText, DetectorNeverAnswersUtf8) {
  // Invalid UTF-8 that is otherwise almost all UTF-8: still a legacy encoding.
  std::string bytes = "\u00E9t\u00E9 \u00E0 la plage, \u00E7a va \xFF\n";
  // The accented letters are valid two-byte sequences, but FF occurs nowhere in UTF-8, so the
  // validity check fails and the detector is asked.
  DecodedText d = decode_file_text(bytes);
  EXPECT_NE(d.encoding, "utf-8");
  // Six characters cover both utf-16le and utf-16be.
  EXPECT_NE(d.encoding.substr(0, 6), "utf-16");
}

TEST(DecodeFileText, AsLabelHonoursOnlyItsOwnMark) {
  auto utf8 = decode_file_text_as("\xEF\xBB\xBF" "a", "utf-8");
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->text, "a");
  EXPECT_TRUE(utf8->bom);
  // The label is accepted despite its spaces and capital, and names windows-1252. The UTF-8 mark
  // is not that encoding's own, so its three bytes turn into three characters.
  auto latin = decode_file_text_as("\xEF\xBB\xBF" "a", " Latin1 ");
  ASSERT_TRUE(latin);
  EXPECT_EQ(latin->text, "\u00EF\u00BB\u00BF" "a");
  EXPECT_FALSE(latin->bom);
  EXPECT_EQ(latin->encoding, "windows-1252");
  // FE FF is the big-endian mark. Read as little-endian it is the unit FFFE, which is kept as a
  // character and leaves bom false.
  auto le = decode_file_text_as("\xFE\xFF", "utf-16le");
  ASSERT_TRUE(le);
  EXPECT_FALSE(le->bom);
  EXPECT_EQ(le->text, "\uFFFE");
  EXPECT_FALSE(decode_file_text_as("a", "klingon"));
  EXPECT_FALSE(decode_file_text_as("a", ""));
}

TEST(ClassifyText, DecidesAtTheExactBoundaries) {
  // Index 8191 is the last byte the binary probe reads, and index 8192 the first it does not.
  // Their rows set both limits to 1 << 20, far above these sizes, so that the zero byte alone
  // decides.
  std::string nul_at_8191(8192, 'a');
  nul_at_8191[8191] = '\0';
  std::string nul_at_8192(8193, 'a');
  nul_at_8192[8192] = '\0';
  struct Case {
    std::string bytes;
    uint64_t max_bytes, max_line;
    TextKind kind;
  };
  const Case cases[] = {
      {"", 0, 0, TextKind::Text},
      {"a", 0, 10, TextKind::Large},
      {"abcd", 4, 4, TextKind::Text},
      {"abcde", 4, 10, TextKind::Large},
      {"ab\ncde", 10, 3, TextKind::Text},
      {"ab\ncdef", 10, 3, TextKind::Large},
      {"abc\r\n", 10, 3, TextKind::Large},  // the CR before the LF counts
      {nul_at_8191, 1 << 20, 1 << 20, TextKind::Binary},
      {nul_at_8192, 1 << 20, 1 << 20, TextKind::Text},
      {std::string("\xFF\xFE" "a\0", 4), 10, 10, TextKind::Text},
      {std::string("a\0", 2), 10, 10, TextKind::Binary},
      {std::string("a\0bcdef", 7), 10, 3, TextKind::Binary},  // binary before the line test
  };
  for (const auto& c : cases) {
    auto r = classify_text_bytes(c.bytes, c.max_bytes, c.max_line);
    EXPECT_EQ(r.kind, c.kind) << c.bytes.size() << " bytes, limits " << c.max_bytes << "/" << c.max_line;
    // Decoded text must be present for kind Text and absent for the other two.
    EXPECT_EQ(r.text.has_value(), c.kind == TextKind::Text);
  }
}

TEST(LineEndings, ParseNamesWhole) {
  EXPECT_EQ(parse_line_ending("CRLF"), LineEnding::Crlf);
  EXPECT_EQ(parse_line_ending("cRlF"), LineEnding::Crlf);
  EXPECT_EQ(parse_line_ending("Lf"), LineEnding::Lf);
  EXPECT_EQ(parse_line_ending("cr"), LineEnding::Cr);
  // The names are matched whole: a trailing space, an actual line break or an empty string gives
  // no value.
  for (const char* bad : {"", "crlf ", "\n", "unix"}) EXPECT_FALSE(parse_line_ending(bad)) << bad;
}

TEST(EncodeFileText, ConvertsLineEndingsAndWritesMarks) {
  struct Case {
    std::string text, label;
    bool bom;
    LineEnding ending;
    std::string bytes;
  };
  // Several rows fix less obvious results. The label "utf-16" means little-endian, so its mark is
  // FF FE. A mark asked for with windows-1252 is dropped, which leaves empty output. Text that
  // already holds CR LF gets a second CR, because the input is expected to break lines with LF
  // alone. For iso-2022-kr the body is written as UTF-8 bytes, yet without a UTF-8 mark.
  const Case cases[] = {
      {"", "utf-8", true, LineEnding::Lf, "\xEF\xBB\xBF"},
      {"", "utf-16le", true, LineEnding::Lf, "\xFF\xFE"},
      {"", "utf-16be", true, LineEnding::Lf, "\xFE\xFF"},
      {"", "windows-1252", true, LineEnding::Lf, ""},
      {"a\nb", "utf-8", false, LineEnding::Crlf, "a\r\nb"},
      {"a\nb", "utf-8", false, LineEnding::Cr, "a\rb"},
      {"a\nb", "utf-8", false, LineEnding::Lf, "a\nb"},
      {"a\r\nb", "utf-8", false, LineEnding::Crlf, "a\r\r\nb"},
      {"a\n", "utf-16", true, LineEnding::Crlf, std::string("\xFF\xFE" "a\0\r\0\n\0", 8)},
      {"\u20AC\n", "windows-1252", false, LineEnding::Crlf, "\x80\r\n"},
      {"\u00E9", "iso-2022-kr", true, LineEnding::Lf, "\u00E9"},
  };
  for (const auto& c : cases) {
    auto r = encode_file_text(c.text, c.label, c.bom, c.ending);
    // Stops the test here on failure, because the next line dereferences r.
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(*r, c.bytes) << c.label << " " << c.text;
  }
}

TEST(EncodeFileText, FailuresCarryTheirExactTexts) {
  auto unknown = encode_file_text("a", " klingon ", false, LineEnding::Lf);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, EncodeError::Kind::UnknownEncoding);
  // Two spaces follow "encoding": one from the message, one from the label, which is reported
  // untrimmed.
  EXPECT_EQ(encoding_error_text(unknown.error()), "unknown encoding  klingon ");
  EXPECT_EQ(encoding_error_text(encode_file_text("a", "", false, LineEnding::Lf).error()),
            "unknown encoding ");

  struct Case {
    std::string text;
    char32_t bad;
    std::string message;
  };
  // The first row shows that encodable characters before the bad one are passed over. The second
  // holds a character beyond U+FFFF, reported as one code point and not as two surrogates. The
  // last two reach the escaped form by different ways: U+0301 is a combining mark, U+200B does not
  // print.
  const Case cases[] = {
      {"ok \u4E2D", 0x4E2D, "the character '\u4E2D' does not exist in this encoding"},
      {"\U0001F600", 0x1F600, "the character '\U0001F600' does not exist in this encoding"},
      {"\u0301", 0x301, "the character '\\u{301}' does not exist in this encoding"},
      {"\u200B", 0x200B, "the character '\\u{200b}' does not exist in this encoding"},
  };
  for (const auto& c : cases) {
    auto r = encode_file_text(c.text, "windows-1252", false, LineEnding::Lf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EncodeError::Kind::Unencodable);
    EXPECT_EQ(r.error().character, c.bad);
    EXPECT_EQ(encoding_error_text(r.error()), c.message);
  }
  // Called directly, since windows-1252 can hold these four characters and so no encoding error
  // would name them.
  EXPECT_EQ(char_literal(U'\''), "'\\''");
  EXPECT_EQ(char_literal(U'\\'), "'\\\\'");
  EXPECT_EQ(char_literal(U'\0'), "'\\0'");
  EXPECT_EQ(char_literal(U'\t'), "'\\t'");
}

}  // namespace
}  // namespace uvo

namespace uvo {
namespace {

// Legacy CJK files without a mark are recognised and decoded back to the same text.
TEST(DecodeFileText, RecognisesLegacyCjkFiles) {
  struct Case {
    EncodingId id;
    std::string text;
    std::vector<std::string> accepted;  // names the detector may answer for these bytes
  };
  // The two Japanese rows share one text, so only the byte patterns can tell Shift_JIS from
  // EUC-JP. For the Chinese row gb18030 is accepted too, as it extends GBK.
  const Case cases[] = {
      {EncodingId::ShiftJis,
       "日本語のテキストファイルです。これは文字コードを判定するための短い文章です。"
       "東京と大阪は日本の大きな都市です。",
       {"shift_jis"}},
      {EncodingId::EucJp,
       "日本語のテキストファイルです。これは文字コードを判定するための短い文章です。"
       "東京と大阪は日本の大きな都市です。",
       {"euc-jp"}},
      {EncodingId::Gbk,
       "这是一个简体中文的文本文件。我们用它来测试编码的自动识别功能。北京和上海是中国的大城市。",
       {"gbk", "gb18030"}},
      {EncodingId::EucKr,
       "이것은 한국어 텍스트 파일입니다. 우리는 인코딩 자동 감지 기능을 시험합니다. 서울은 큰 도시입니다.",
       {"euc-kr"}},
      {EncodingId::Big5,
       "這是一個繁體中文的文字檔案。我們用它來測試編碼的自動識別功能。台北是台灣的大城市。",
       {"big5"}},
  };
  for (const auto& c : cases) {
    char32_t bad = 0;
    auto bytes = encode_text(c.id, c.text, bad);
    ASSERT_TRUE(bytes) << encoding_name(c.id);
    DecodedText d = decode_file_text(*bytes);
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), d.encoding), c.accepted.end())
        << encoding_name(c.id) << " detected as " << d.encoding;
    // Compared even where several names are accepted, so whichever is answered must give back the
    // same characters.
    EXPECT_EQ(d.text, c.text) << encoding_name(c.id);
    EXPECT_FALSE(d.lossy);
  }
}


// Short Western texts in windows-1252 are read as windows-1252, where the detector alone would
// take some for another Latin code page; real texts of other code pages keep theirs.
TEST(DecodeFileText, PrefersWindows1252WhereWesternTextIsPlain) {
  struct Case {
    EncodingId id;
    std::string text;
    std::vector<std::string> accepted;
  };
  const std::vector<std::string> western = {"windows-1252"};
  // Many rows give the detector little to go on: "João" has a single byte outside ASCII. Central
  // European rows accept both iso-8859-2 and windows-1250, which agree on many letters. The
  // iso-8859-15 row depends on the euro sign and œ, whose bytes A4 and BD would read as ¤ and ½ in
  // windows-1252.
  const Case cases[] = {
      {EncodingId::Windows1252, "El niño comió piña", western},
      {EncodingId::Windows1252, "João", western},
      {EncodingId::Windows1252, "café", western},
      {EncodingId::Windows1252, "Mañana, señor", western},
      {EncodingId::Windows1252, "Düsseldorf", western},
      {EncodingId::Windows1252, "¡Olé!", western},
      {EncodingId::Windows1252, "“Olá”, disse ele — e saiu…", western},
      {EncodingId::Windows1252, "naïve façade", western},
      {EncodingId::Windows1252, "São Paulo é a maior cidade do Brasil; informações úteis.", western},
      {EncodingId::Windows1252, "nº 5, 1ª edição, città però così, où, sûr", western},
      {EncodingId::Iso8859_2, "Příliš žluťoučký kůň úpěl ďábelské ódy", {"iso-8859-2", "windows-1250"}},
      {EncodingId::Iso8859_2, "Dobrý den, děkuji za vaši zprávu, přijdu zítra.", {"iso-8859-2", "windows-1250"}},
      {EncodingId::Iso8859_2, "Köszönöm szépen, ő is jön holnap.", {"iso-8859-2", "windows-1250"}},
      {EncodingId::Iso8859_2, "Árvíztűrő tükörfúrógép", {"iso-8859-2", "windows-1250"}},
      {EncodingId::Iso8859_2, "W Szczebrzeszynie chrząszcz brzmi w trzcinie", {"iso-8859-2", "windows-1250"}},
      {EncodingId::Windows1250, "Zażółć gęślą jaźń", {"windows-1250", "iso-8859-2"}},
      {EncodingId::Windows1250, "Dobrý den, děkuji za vaši zprávu, přijdu zítra.", {"windows-1250", "iso-8859-2"}},
      {EncodingId::Windows1250, "Šťastný nový rok", {"windows-1250", "iso-8859-2"}},
      {EncodingId::Windows1251, "Съешь же ещё этих мягких французских булок", {"windows-1251"}},
      {EncodingId::Koi8R, "Привет, как дела?", {"koi8-r"}},
      {EncodingId::Iso8859_7, "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία", {"iso-8859-7"}},
      {EncodingId::Windows1254, "Pijamalı hasta yağız şoföre çabucak güvendi", {"windows-1254"}},
      {EncodingId::Iso8859_15, "Le prix est de 10 € pour l'œuvre", {"iso-8859-15"}},
      {EncodingId::Windows1257, "Rūķīši un ēģiptieši", {"iso-8859-13", "windows-1257"}},
  };
  for (const auto& c : cases) {
    char32_t bad = 0;
    // A sample must be encodable in its own encoding. A character missing there fails the
    // assertion below before the detector is tried.
    auto bytes = encode_text(c.id, c.text, bad);
    ASSERT_TRUE(bytes) << c.text;
    DecodedText d = decode_file_text(*bytes);
    // Only the name is checked here, not the text, because accepted names can differ in single
    // letters: ą is B1 in iso-8859-2 and B9 in windows-1250.
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), d.encoding), c.accepted.end())
        << c.text << " in " << encoding_name(c.id) << " detected as " << d.encoding;
  }
}

}  // namespace
}  // namespace uvo
