#include "core/text/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/utf8.hpp"

namespace uvo {
namespace {

using E = EncodingId;

struct Label {
  const char* label;
  EncodingId id;
};

// The standard's label table, exactly.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", E::Utf8}, {"unicode11utf8", E::Utf8}, {"unicode20utf8", E::Utf8},
    {"utf-8", E::Utf8}, {"utf8", E::Utf8}, {"x-unicode20utf8", E::Utf8},
    {"866", E::Ibm866}, {"cp866", E::Ibm866}, {"csibm866", E::Ibm866}, {"ibm866", E::Ibm866},
    {"csisolatin2", E::Iso8859_2}, {"iso-8859-2", E::Iso8859_2}, {"iso-ir-101", E::Iso8859_2},
    {"iso8859-2", E::Iso8859_2}, {"iso88592", E::Iso8859_2}, {"iso_8859-2", E::Iso8859_2},
    {"iso_8859-2:1987", E::Iso8859_2}, {"l2", E::Iso8859_2}, {"latin2", E::Iso8859_2},
    {"csisolatin3", E::Iso8859_3}, {"iso-8859-3", E::Iso8859_3}, {"iso-ir-109", E::Iso8859_3},
    {"iso8859-3", E::Iso8859_3}, {"iso88593", E::Iso8859_3}, {"iso_8859-3", E::Iso8859_3},
    {"iso_8859-3:1988", E::Iso8859_3}, {"l3", E::Iso8859_3}, {"latin3", E::Iso8859_3},
    {"csisolatin4", E::Iso8859_4}, {"iso-8859-4", E::Iso8859_4}, {"iso-ir-110", E::Iso8859_4},
    {"iso8859-4", E::Iso8859_4}, {"iso88594", E::Iso8859_4}, {"iso_8859-4", E::Iso8859_4},
    {"iso_8859-4:1988", E::Iso8859_4}, {"l4", E::Iso8859_4}, {"latin4", E::Iso8859_4},
    {"csisolatincyrillic", E::Iso8859_5}, {"cyrillic", E::Iso8859_5}, {"iso-8859-5", E::Iso8859_5},
    {"iso-ir-144", E::Iso8859_5}, {"iso8859-5", E::Iso8859_5}, {"iso88595", E::Iso8859_5},
    {"iso_8859-5", E::Iso8859_5}, {"iso_8859-5:1988", E::Iso8859_5},
    {"arabic", E::Iso8859_6}, {"asmo-708", E::Iso8859_6}, {"csiso88596e", E::Iso8859_6},
    {"csiso88596i", E::Iso8859_6}, {"csisolatinarabic", E::Iso8859_6}, {"ecma-114", E::Iso8859_6},
    {"iso-8859-6", E::Iso8859_6}, {"iso-8859-6-e", E::Iso8859_6}, {"iso-8859-6-i", E::Iso8859_6},
    {"iso-ir-127", E::Iso8859_6}, {"iso8859-6", E::Iso8859_6}, {"iso88596", E::Iso8859_6},
    {"iso_8859-6", E::Iso8859_6}, {"iso_8859-6:1987", E::Iso8859_6},
    {"csisolatingreek", E::Iso8859_7}, {"ecma-118", E::Iso8859_7}, {"elot_928", E::Iso8859_7},
    {"greek", E::Iso8859_7}, {"greek8", E::Iso8859_7}, {"iso-8859-7", E::Iso8859_7},
    {"iso-ir-126", E::Iso8859_7}, {"iso8859-7", E::Iso8859_7}, {"iso88597", E::Iso8859_7},
    {"iso_8859-7", E::Iso8859_7}, {"iso_8859-7:1987", E::Iso8859_7}, {"sun_eu_greek", E::Iso8859_7},
    {"csiso88598e", E::Iso8859_8}, {"csisolatinhebrew", E::Iso8859_8}, {"hebrew", E::Iso8859_8},
    {"iso-8859-8", E::Iso8859_8}, {"iso-8859-8-e", E::Iso8859_8}, {"iso-ir-138", E::Iso8859_8},
    {"iso8859-8", E::Iso8859_8}, {"iso88598", E::Iso8859_8}, {"iso_8859-8", E::Iso8859_8},
    {"iso_8859-8:1988", E::Iso8859_8}, {"visual", E::Iso8859_8},
    {"csiso88598i", E::Iso8859_8I}, {"iso-8859-8-i", E::Iso8859_8I}, {"logical", E::Iso8859_8I},
    {"csisolatin6", E::Iso8859_10}, {"iso-8859-10", E::Iso8859_10}, {"iso-ir-157", E::Iso8859_10},
    {"iso8859-10", E::Iso8859_10}, {"iso885910", E::Iso8859_10}, {"l6", E::Iso8859_10},
    {"latin6", E::Iso8859_10},
    {"iso-8859-13", E::Iso8859_13}, {"iso8859-13", E::Iso8859_13}, {"iso885913", E::Iso8859_13},
    {"iso-8859-14", E::Iso8859_14}, {"iso8859-14", E::Iso8859_14}, {"iso885914", E::Iso8859_14},
    {"csisolatin9", E::Iso8859_15}, {"iso-8859-15", E::Iso8859_15}, {"iso8859-15", E::Iso8859_15},
    {"iso885915", E::Iso8859_15}, {"iso_8859-15", E::Iso8859_15}, {"l9", E::Iso8859_15},
    {"iso-8859-16", E::Iso8859_16},
    {"cskoi8r", E::Koi8R}, {"koi", E::Koi8R}, {"koi8", E::Koi8R}, {"koi8-r", E::Koi8R},
    {"koi8_r", E::Koi8R},
    {"koi8-ru", E::Koi8U}, {"koi8-u", E::Koi8U},
    {"csmacintosh", E::Macintosh}, {"mac", E::Macintosh}, {"macintosh", E::Macintosh},
    {"x-mac-roman", E::Macintosh},
    {"dos-874", E::Windows874}, {"iso-8859-11", E::Windows874}, {"iso8859-11", E::Windows874},
    {"iso885911", E::Windows874}, {"tis-620", E::Windows874}, {"windows-874", E::Windows874},
    {"cp1250", E::Windows1250}, {"windows-1250", E::Windows1250}, {"x-cp1250", E::Windows1250},
    {"cp1251", E::Windows1251}, {"windows-1251", E::Windows1251}, {"x-cp1251", E::Windows1251},
    {"ansi_x3.4-1968", E::Windows1252}, {"ascii", E::Windows1252}, {"cp1252", E::Windows1252},
    {"cp819", E::Windows1252}, {"csisolatin1", E::Windows1252}, {"ibm819", E::Windows1252},
    {"iso-8859-1", E::Windows1252}, {"iso-ir-100", E::Windows1252}, {"iso8859-1", E::Windows1252},
    {"iso88591", E::Windows1252}, {"iso_8859-1", E::Windows1252},
    {"iso_8859-1:1987", E::Windows1252}, {"l1", E::Windows1252}, {"latin1", E::Windows1252},
    {"us-ascii", E::Windows1252}, {"windows-1252", E::Windows1252}, {"x-cp1252", E::Windows1252},
    {"cp1253", E::Windows1253}, {"windows-1253", E::Windows1253}, {"x-cp1253", E::Windows1253},
    {"cp1254", E::Windows1254}, {"csisolatin5", E::Windows1254}, {"iso-8859-9", E::Windows1254},
    {"iso-ir-148", E::Windows1254}, {"iso8859-9", E::Windows1254}, {"iso88599", E::Windows1254},
    {"iso_8859-9", E::Windows1254}, {"iso_8859-9:1989", E::Windows1254}, {"l5", E::Windows1254},
    {"latin5", E::Windows1254}, {"windows-1254", E::Windows1254}, {"x-cp1254", E::Windows1254},
    {"cp1255", E::Windows1255}, {"windows-1255", E::Windows1255}, {"x-cp1255", E::Windows1255},
    {"cp1256", E::Windows1256}, {"windows-1256", E::Windows1256}, {"x-cp1256", E::Windows1256},
    {"cp1257", E::Windows1257}, {"windows-1257", E::Windows1257}, {"x-cp1257", E::Windows1257},
    {"cp1258", E::Windows1258}, {"windows-1258", E::Windows1258}, {"x-cp1258", E::Windows1258},
    {"x-mac-cyrillic", E::XMacCyrillic}, {"x-mac-ukrainian", E::XMacCyrillic},
    {"chinese", E::Gbk}, {"csgb2312", E::Gbk}, {"csiso58gb231280", E::Gbk}, {"gb2312", E::Gbk},
    {"gb_2312", E::Gbk}, {"gb_2312-80", E::Gbk}, {"gbk", E::Gbk}, {"iso-ir-58", E::Gbk},
    {"x-gbk", E::Gbk},
    {"gb18030", E::Gb18030},
    {"big5", E::Big5}, {"big5-hkscs", E::Big5}, {"cn-big5", E::Big5}, {"csbig5", E::Big5},
    {"x-x-big5", E::Big5},
    {"cseucpkdfmtjapanese", E::EucJp}, {"euc-jp", E::EucJp}, {"x-euc-jp", E::EucJp},
    {"csiso2022jp", E::Iso2022Jp}, {"iso-2022-jp", E::Iso2022Jp},
    {"csshiftjis", E::ShiftJis}, {"ms932", E::ShiftJis}, {"ms_kanji", E::ShiftJis},
    {"shift-jis", E::ShiftJis}, {"shift_jis", E::ShiftJis}, {"sjis", E::ShiftJis},
    {"windows-31j", E::ShiftJis}, {"x-sjis", E::ShiftJis},
    {"cseuckr", E::EucKr}, {"csksc56011987", E::EucKr}, {"euc-kr", E::EucKr},
    {"iso-ir-149", E::EucKr}, {"korean", E::EucKr}, {"ks_c_5601-1987", E::EucKr},
    {"ks_c_5601-1989", E::EucKr}, {"ksc5601", E::EucKr}, {"ksc_5601", E::EucKr},
    {"windows-949", E::EucKr},
    {"csiso2022kr", E::Replacement}, {"hz-gb-2312", E::Replacement}, {"iso-2022-cn", E::Replacement},
    {"iso-2022-cn-ext", E::Replacement}, {"iso-2022-kr", E::Replacement},
    {"replacement", E::Replacement},
    {"unicodefffe", E::Utf16Be}, {"utf-16be", E::Utf16Be},
    {"csunicode", E::Utf16Le}, {"iso-10646-ucs-2", E::Utf16Le}, {"ucs-2", E::Utf16Le},
    {"unicode", E::Utf16Le}, {"unicodefeff", E::Utf16Le}, {"utf-16", E::Utf16Le},
    {"utf-16le", E::Utf16Le},
    {"x-user-defined", E::XUserDefined},
};

struct Info {
  const char* name;
  const char* icu;  // the ICU converter; null for the encodings converted here
  bool single_byte;
};

// Indexed by EncodingId.
constexpr Info kInfo[] = {
    {"utf-8", nullptr, false},
    {"ibm866", "ibm-866_P100-1995", true},
    {"iso-8859-2", "ibm-912_P100-1995", true},
    {"iso-8859-3", "ibm-913_P100-2000", true},
    {"iso-8859-4", "ibm-914_P100-1995", true},
    {"iso-8859-5", "ibm-915_P100-1995", true},
    {"iso-8859-6", "ibm-1089_P100-1995", true},
    {"iso-8859-7", "ibm-9005_X110-2007", true},
    {"iso-8859-8", "ibm-5012_P100-1999", true},
    {"iso-8859-8-i", "ibm-5012_P100-1999", true},
    {"iso-8859-10", "iso-8859_10-1998", true},
    {"iso-8859-13", "ibm-921_P100-1995", true},
    {"iso-8859-14", "iso-8859_14-1998", true},
    {"iso-8859-15", "ibm-923_P100-1998", true},
    {"iso-8859-16", "iso-8859_16-2001", true},
    {"koi8-r", "ibm-878_P100-1996", true},
    {"koi8-u", "ibm-1168_P100-2002", true},
    {"macintosh", "macos-0_2-10.2", true},
    {"windows-874", "windows-874-2000", true},
    {"windows-1250", "ibm-5346_P100-1998", true},
    {"windows-1251", "ibm-5347_P100-1998", true},
    {"windows-1252", "ibm-5348_P100-1997", true},
    {"windows-1253", "ibm-5349_P100-1998", true},
    {"windows-1254", "ibm-5350_P100-1998", true},
    {"windows-1255", "ibm-9447_P100-2002", true},
    {"windows-1256", "ibm-9448_X100-2005", true},
    {"windows-1257", "ibm-9449_P100-2002", true},
    {"windows-1258", "ibm-5354_P100-1998", true},
    {"x-mac-cyrillic", "macos-7_3-10.2", true},
    {"gbk", "gb18030", false},
    {"gb18030", "gb18030", false},
    {"big5", "ibm-1375_P100-2008", false},
    {"euc-jp", "ibm-33722_P12A_P12A-2009_U2", false},
    {"iso-2022-jp", "ISO_2022,locale=ja,version=0", false},
    {"shift_jis", "ibm-943_P15A-2003", false},
    {"euc-kr", "windows-949-2000", false},
    {"replacement", nullptr, false},
    {"utf-16be", nullptr, false},
    {"utf-16le", nullptr, false},
    {"x-user-defined", nullptr, false},
};
static_assert(std::size(kInfo) == static_cast<size_t>(E::XUserDefined) + 1);

const Info& info(EncodingId id) { return kInfo[static_cast<size_t>(id)]; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The next code point of valid UTF-8 at `i` (advancing it).
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return s[i++] & 0x7F;
  size_t n = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t c = lead & (0x3F >> n);
  for (size_t k = 1; k <= n && i + k < s.size(); ++k) c = (c << 6) | (b(i + k) & 0x3F);
  i += n + 1;
  return c;
}

// --- single-byte tables -------------------------------------------------------------------

struct SingleByteTable {
  std::array<char32_t, 128> upper{};  // bytes 0x80..0xFF; 0 = no character
  std::vector<std::pair<char32_t, uint8_t>> reverse;  // (character, byte), sorted
};

// Where the standard's tables differ from ICU's converters.
void mend_table(EncodingId id, SingleByteTable& t) {
  auto set = [&](unsigned byte, char32_t c) { t.upper[byte - 0x80] = c; };
  bool windows = id == E::Windows874 || (id >= E::Windows1250 && id <= E::Windows1258);
  if (windows) {
    // Bytes of the C1 range without a character stand for the C1 control of the same value.
    for (unsigned b = 0x80; b <= 0x9F; ++b) {
      if (t.upper[b - 0x80] == 0) set(b, b);
    }
  }
  if (id == E::Koi8U) {
    set(0xAE, 0x045E);
    set(0xBE, 0x040E);
  }
  if (id == E::Windows1255) set(0xCA, 0x05BA);
  if (id == E::Iso8859_7) {
    set(0xA4, 0x20AC);
    set(0xA5, 0x20AF);
    set(0xAA, 0x037A);
  }
  if (id == E::Macintosh) set(0xDB, 0x20AC);
}

std::unique_ptr<SingleByteTable> build_table(EncodingId id) {
  auto table = std::make_unique<SingleByteTable>();
  UErrorCode status = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(info(id).icu, &status);
  if (U_SUCCESS(status)) {
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      char in = static_cast<char>(b);
      UChar out[4];
      UErrorCode e = U_ZERO_ERROR;
      ucnv_reset(cnv);
      int32_t n = ucnv_toUChars(cnv, out, 4, &in, 1, &e);
      if (U_SUCCESS(e) && n == 1 && out[0] != 0xFFFD && out[0] != 0x1A) table->upper[b - 0x80] = out[0];
    }
    ucnv_close(cnv);
  }
  mend_table(id, *table);
  for (unsigned k = 0; k < 128; ++k) {
    if (table->upper[k]) table->reverse.emplace_back(table->upper[k], static_cast<uint8_t>(0x80 + k));
  }
  // The lowest byte wins where two bytes share a character.
  std::stable_sort(table->reverse.begin(), table->reverse.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return table;
}

const SingleByteTable& single_byte_table(EncodingId id) {
  static std::array<std::unique_ptr<SingleByteTable>, std::size(kInfo)> tables;
  static std::array<std::once_flag, std::size(kInfo)> once;
  size_t i = static_cast<size_t>(id);
  std::call_once(once[i], [&] { tables[i] = build_table(id); });
  return *tables[i];
}

std::string decode_single_byte(EncodingId id, std::string_view bytes, bool& lossy) {
  const auto& t = single_byte_table(id);
  // Each upper byte's UTF-8 form (U+FFFD for bytes without a character), written by copying.
  struct Utf8Form {
    char bytes[3];
    uint8_t length;
  };
  std::array<Utf8Form, 128> forms{};
  std::array<bool, 128> unmapped{};
  for (size_t k = 0; k < 128; ++k) {
    std::string u;
    append_utf8(u, t.upper[k] ? t.upper[k] : 0xFFFD);
    std::memcpy(forms[k].bytes, u.data(), u.size());
    forms[k].length = static_cast<uint8_t>(u.size());
    unmapped[k] = t.upper[k] == 0;
  }
  // Two passes: the exact length first, so the text is allocated once and never copied again.
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  auto ascii_run = [&](const char* from) {
    while (end - from >= 8) {
      uint64_t word;
      std::memcpy(&word, from, 8);
      if (word & 0x8080808080808080ULL) break;
      from += 8;
    }
    while (from < end && static_cast<unsigned char>(*from) < 0x80) ++from;
    return from;
  };
  size_t length = 0;
  for (const char* q = p; q < end;) {
    const char* stop = ascii_run(q);
    length += static_cast<size_t>(stop - q);
    if (stop == end) break;
    auto b = static_cast<unsigned char>(*stop);
    length += forms[b - 0x80].length;
    lossy = lossy || unmapped[b - 0x80];
    q = stop + 1;
  }
  std::string out(length, '\0');
  char* w = out.data();
  for (const char* q = p; q < end;) {
    const char* stop = ascii_run(q);
    std::memcpy(w, q, static_cast<size_t>(stop - q));
    w += stop - q;
    if (stop == end) break;
    const Utf8Form& f = forms[static_cast<unsigned char>(*stop) - 0x80];
    std::memcpy(w, f.bytes, f.length);
    w += f.length;
    q = stop + 1;
  }
  return out;
}

std::optional<std::string> encode_single_byte(EncodingId id, std::string_view text, char32_t& bad) {
  const auto& t = single_byte_table(id);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    auto it = std::lower_bound(t.reverse.begin(), t.reverse.end(), c,
                               [](const auto& entry, char32_t key) { return entry.first < key; });
    if (it == t.reverse.end() || it->first != c) {
      bad = c;
      return std::nullopt;
    }
    out.push_back(static_cast<char>(it->second));
  }
  return out;
}

// --- UTF-16 and the other encodings of our own ----------------------------------------------

std::string decode_utf16(std::string_view bytes, bool big_endian, bool& lossy) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < bytes.size()) {
        char32_t low = unit(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      out.append("\xEF\xBF\xBD");
      lossy = true;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append("\xEF\xBF\xBD");
      lossy = true;
    } else {
      append_utf8(out, u);
    }
  }
  if (i < bytes.size()) {
    out.append("\xEF\xBF\xBD");
    lossy = true;
  }
  return out;
}

std::string encode_utf16(std::string_view text, bool big_endian) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](char16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (big_endian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  };
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

// --- ICU multi-byte converters --------------------------------------------------------------

struct DecodeContext {
  bool lossy = false;
  bool gbk_euro = false;  // gb18030 decoders read the lone byte 0x80 as the euro sign
};

void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* units,
                         int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  auto* ctx = static_cast<DecodeContext*>(const_cast<void*>(context));
  *err = U_ZERO_ERROR;
  UChar sub = 0xFFFD;
  if (ctx->gbk_euro && length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
    sub = 0x20AC;
  } else {
    ctx->lossy = true;
  }
  ucnv_cbToUWriteUChars(args, &sub, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(EncodingId id) {
  UErrorCode status = U_ZERO_ERROR;
  Converter cnv(ucnv_open(info(id).icu, &status));
  if (U_FAILURE(status)) return nullptr;
  return cnv;
}

void append_utf16_as_utf8(std::string& out, const UChar* units, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
}

std::string decode_icu(EncodingId id, std::string_view bytes, bool& lossy) {
  Converter cnv = open_converter(id);
  if (!cnv) {
    lossy = lossy || !bytes.empty();
    return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  }
  DecodeContext ctx;
  ctx.gbk_euro = id == E::Gbk || id == E::Gb18030;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(cnv.get(), to_unicode_callback, &ctx, nullptr, nullptr, &status);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::vector<UChar> buf(1 << 16);
  const char* src = bytes.data();
  const char* end = bytes.data() + bytes.size();
  size_t carried = 0;
  for (;;) {
    UChar* target = buf.data() + carried;
    status = U_ZERO_ERROR;
    ucnv_toUnicode(cnv.get(), &target, buf.data() + buf.size(), &src, end, nullptr, true, &status);
    auto n = static_cast<int32_t>(target - buf.data());
    bool more = status == U_BUFFER_OVERFLOW_ERROR;
    // A high surrogate that ends a full buffer waits for its partner in the next round.
    carried = more && n > 0 && U16_IS_LEAD(buf[n - 1]) ? 1 : 0;
    append_utf16_as_utf8(out, buf.data(), n - static_cast<int32_t>(carried));
    if (carried) buf[0] = buf[n - 1];
    if (!more) break;
  }
  lossy = lossy || ctx.lossy;
  return out;
}

std::optional<std::string> encode_icu(EncodingId id, std::string_view text, char32_t& bad) {
  Converter cnv = open_converter(id);
  if (!cnv) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFallback(cnv.get(), false);
  bool gbk = id == E::Gbk;
  bool gb = gbk || id == E::Gb18030;
  bool japanese = id == E::ShiftJis || id == E::EucJp;

  std::string out;
  out.reserve(text.size() + 16);
  std::vector<UChar> units;
  std::vector<char> bytes(64);
  // One character at a time through one converter (stateful encoders keep their state),
  // so that the first unencodable character is known exactly.
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (gbk && c == 0x20AC) {
      out.push_back('\x80');
      continue;
    }
    if (gb && c == 0xE5E5) {
      bad = c;
      return std::nullopt;
    }
    if (japanese && (c == 0x00A5 || c == 0x203E)) {
      out.push_back(c == 0x00A5 ? '\x5C' : '\x7E');
      continue;
    }
    if (japanese && c == 0x2212) c = 0xFF0D;
    UChar u[2];
    int32_t nu = 1;
    if (c >= 0x10000) {
      u[0] = static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10));
      u[1] = static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF));
      nu = 2;
    } else {
      u[0] = static_cast<UChar>(c);
    }
    const UChar* src = u;
    char* target = bytes.data();
    status = U_ZERO_ERROR;
    ucnv_fromUnicode(cnv.get(), &target, bytes.data() + bytes.size(), &src, u + nu, nullptr,
                     i == text.size(), &status);
    size_t n = static_cast<size_t>(target - bytes.data());
    // gbk has no four-byte sequences: those characters exist only in gb18030.
    bool four_byte = gbk && n == 4 && static_cast<unsigned char>(bytes[1]) >= 0x30 &&
                     static_cast<unsigned char>(bytes[1]) <= 0x39;
    if (U_FAILURE(status) || four_byte) {
      bad = c;
      return std::nullopt;
    }
    out.append(bytes.data(), n);
  }
  if (text.empty()) return out;
  return out;
}

}  // namespace

std::optional<EncodingId> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  if (label.empty() || label.size() > 32) return std::nullopt;
  char lower[33];
  for (size_t i = 0; i < label.size(); ++i) lower[i] = ascii_lower(label[i]);
  std::string_view key(lower, label.size());
  for (const auto& entry : kLabels) {
    if (key == entry.label) return entry.id;
  }
  return std::nullopt;
}

std::string_view encoding_name(EncodingId id) { return info(id).name; }

std::string decode_bytes(EncodingId id, std::string_view bytes, bool& lossy) {
  switch (id) {
    case E::Utf8: {
      if (is_valid_utf8(bytes)) return std::string(bytes);
      lossy = true;
      return utf8_lossy(bytes);
    }
    case E::Utf16Le:
      return decode_utf16(bytes, false, lossy);
    case E::Utf16Be:
      return decode_utf16(bytes, true, lossy);
    case E::Replacement:
      if (bytes.empty()) return {};
      lossy = true;
      return "\xEF\xBF\xBD";
    case E::XUserDefined: {
      std::string out;
      out.reserve(bytes.size() * 3);
      for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
      }
      return out;
    }
    default:
      break;
  }
  if (info(id).single_byte) return decode_single_byte(id, bytes, lossy);
  return decode_icu(id, bytes, lossy);
}

std::optional<std::string> encode_text(EncodingId id, std::string_view text, char32_t& unencodable) {
  switch (id) {
    case E::Utf8:
    case E::Replacement:
      return std::string(text);
    case E::Utf16Le:
      return encode_utf16(text, false);
    case E::Utf16Be:
      return encode_utf16(text, true);
    case E::XUserDefined: {
      std::string out;
      out.reserve(text.size());
      for (size_t i = 0; i < text.size();) {
        char32_t c = next_code_point(text, i);
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if (c >= 0xF780 && c <= 0xF7FF) {
          out.push_back(static_cast<char>(c - 0xF780 + 0x80));
        } else {
          unencodable = c;
          return std::nullopt;
        }
      }
      return out;
    }
    default:
      break;
  }
  if (info(id).single_byte) return encode_single_byte(id, text, unencodable);
  return encode_icu(id, text, unencodable);
}

}  // namespace uvo
