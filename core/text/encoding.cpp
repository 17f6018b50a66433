/*
 * Finds encodings by label and converts text between them and UTF-8. decode_bytes and encode_text
 * switch on the EncodingId: UTF-16 and the multi-byte encodings have functions of their own, and
 * the rest go through a 128-entry table for the upper bytes. The index data is included as arrays
 * indexed by pointer; decoders compute a pointer from bytes and look it up, while encoders search
 * reversed copies that are built on first use and then shared. Decoders replace bad input with
 * U+FFFD and set a flag; encoders stop at the first character they cannot write and report it.
 */
#include "core/text/encoding.hpp"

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

// Labels are stored in lower case, because encoding_for_label lowers its input before comparing;
// an entry with a capital letter would never match.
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

// Indexed by EncodingId: the standard name, and for single-byte encodings the table's name.
struct Info {
  const char* name;
  // Null where no single-byte table applies. Such an id needs its own case in decode_bytes and
  // encode_text, since their default branch ends in build_table, which compares this name as a
  // string.
  const char* table;
};

constexpr Info kInfo[] = {
    {"utf-8", nullptr},
    {"ibm866", "ibm866"},
    {"iso-8859-2", "iso-8859-2"},
    {"iso-8859-3", "iso-8859-3"},
    {"iso-8859-4", "iso-8859-4"},
    {"iso-8859-5", "iso-8859-5"},
    {"iso-8859-6", "iso-8859-6"},
    {"iso-8859-7", "iso-8859-7"},
    {"iso-8859-8", "iso-8859-8"},
    {"iso-8859-8-i", "iso-8859-8"},  // the same table; only the text direction differs
    {"iso-8859-10", "iso-8859-10"},
    {"iso-8859-13", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"},
    {"iso-8859-15", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"koi8-r", "koi8-r"},
    {"koi8-u", "koi8-u"},
    {"macintosh", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"gbk", nullptr},
    {"gb18030", nullptr},
    {"big5", nullptr},
    {"euc-jp", nullptr},
    {"iso-2022-jp", nullptr},
    {"shift_jis", nullptr},
    {"euc-kr", nullptr},
    {"replacement", nullptr},
    {"utf-16be", nullptr},
    {"utf-16le", nullptr},
    {"x-user-defined", nullptr},
};
// Stops the build when a row is missing or left over, as long as XUserDefined stays the last
// enumerator. Two rows in the wrong order would pass, so the order has to be kept by hand.
static_assert(std::size(kInfo) == static_cast<size_t>(E::XUserDefined) + 1);

const Info& info(EncodingId id) { return kInfo[static_cast<size_t>(id)]; }

// Unlike isspace, this leaves out the vertical tab and does not depend on the locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The next code point of valid UTF-8 at `i` (advancing it).
char32_t next_code_point(std::string_view s, size_t& i) {
  // Goes through unsigned char, since a plain char may be negative and would spoil the comparisons
  // and shifts.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return s[i++] & 0x7F;
  // The number of continuation bytes: one for a lead below 0xE0, two from 0xE0, three from 0xF0.
  size_t n = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  // The mask keeps the lead's own bits. For C3 A9, n is 1: 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
  // gives U+00E9.
  char32_t c = lead & (0x3F >> n);
  // The bound keeps a sequence cut off at the end from reading outside the view. `i` may then pass
  // the size, which the callers' `i < text.size()` loops accept.
  for (size_t k = 1; k <= n && i + k < s.size(); ++k) c = (c << 6) | (b(i + k) & 0x3F);
  i += n + 1;
  return c;
}

// --- the standard's index files ---------------------------------------------------------------

#include "core/text/whatwg_indexes.inc"

// A pointer past the table reads as 0, just like an empty slot, so a decoder has one value to test
// for "no character" and needs no range check of its own.
template <size_t N>
char32_t at(const char32_t (&index)[N], uint32_t pointer) {
  return pointer < N ? index[pointer] : 0;
}

// An index turned around: (code point, pointer), sorted by code point, pointers ascending.
class ReverseIndex {
 public:
  // `keep` decides by pointer which slots may be used for encoding; a slot it refuses can still be
  // decoded, since decoders read the forward table.
  template <size_t N, class Keep>
  ReverseIndex(const char32_t (&index)[N], Keep keep) {
    for (uint32_t p = 0; p < N; ++p) {
      // Empty slots get no entry, so a search for U+0000 finds nothing; encoders write ASCII
      // before they search.
      if (index[p] && keep(p)) entries_.emplace_back(index[p], p);
    }
    // The sort has to be stable: pointers were added in ascending order, and first() and last()
    // rely on that order among entries with the same code point.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The lowest pointer of `c`, or nothing if the index lacks it.
  std::optional<uint32_t> first(char32_t c) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), c,
                               [](const auto& e, char32_t key) { return e.first < key; });
    if (it == entries_.end() || it->first != c) return std::nullopt;
    return it->second;
  }
  std::optional<uint32_t> last(char32_t c) const {
    // upper_bound lands just past the last entry for `c`, so the match, if there is one, is the
    // entry before. The test for begin() must come first, or std::prev would step out of the
    // vector.
    auto it = std::upper_bound(entries_.begin(), entries_.end(), c,
                               [](char32_t key, const auto& e) { return key < e.first; });
    if (it == entries_.begin() || std::prev(it)->first != c) return std::nullopt;
    return std::prev(it)->second;
  }

 private:
  std::vector<std::pair<char32_t, uint32_t>> entries_;
};

// Built by the first caller and kept until the program ends. Initialisation of a local static is
// thread-safe, so simultaneous first callers wait for one build. The other reverse indexes work
// the same way.
const ReverseIndex& reverse_jis0208() {
  static const ReverseIndex r(kIndexJis0208, [](uint32_t) { return true; });
  return r;
}
// Shift_JIS leaves out the pointers 8272-8835 (duplicates of other rows).
const ReverseIndex& reverse_shift_jis() {
  // The filter acts while the index is built, so first() gives the lowest pointer outside the
  // range and the encoder needs no test of its own.
  static const ReverseIndex r(kIndexJis0208, [](uint32_t p) { return p < 8272 || p > 8835; });
  return r;
}
const ReverseIndex& reverse_euc_kr() {
  static const ReverseIndex r(kIndexEucKr, [](uint32_t) { return true; });
  return r;
}
const ReverseIndex& reverse_gb18030() {
  static const ReverseIndex r(kIndexGb18030, [](uint32_t) { return true; });
  return r;
}
// Big5 encodes only from the pointers of its own rows, not those of the extensions before them.
const ReverseIndex& reverse_big5() {
  // 32 leads of 157 trails each make 5024, so pointers below that, which belong to leads 0x81 to
  // 0xA0, are decoded but never written.
  static const ReverseIndex r(kIndexBig5, [](uint32_t p) { return p >= (0xA1 - 0x81) * 157; });
  return r;
}

// The character of a four-byte gb18030 code, given its pointer as decode_gb18030 computes it; 0
// where the pointer has none, which the decoder turns into an error.
char32_t gb18030_ranges_code_point(uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // A single exception outside the ranges; gb18030_ranges_pointer holds its mirror image, and the
  // two must change together.
  if (pointer == 7457) return 0xE7C7;
  // The supplementary planes form one straight run: 189000 is U+10000 and 1237575, the highest
  // pointer let through, is U+10FFFF.
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  const auto* end = std::end(kIndexGb18030Ranges);
  // Finds the first range that begins after the pointer; the one before it holds the pointer.
  // Stepping back is valid because the first range begins at pointer 0.
  const auto* it = std::upper_bound(std::begin(kIndexGb18030Ranges), end, pointer,
                                    [](uint32_t key, const uint32_t(&r)[2]) { return key < r[0]; });
  --it;
  // Within a range both numbers rise together, so the distance from the range's start carries
  // over.
  return (*it)[1] + pointer - (*it)[0];
}

// The inverse, for a character that has no two-byte code. It cannot tell that a character is
// absent from the ranges: any other one would get a pointer counted from the nearest range below,
// so callers must try the index first.
uint32_t gb18030_ranges_pointer(char32_t c) {
  if (c == 0xE7C7) return 7457;
  if (c >= 0x10000) return 189000 + c - 0x10000;
  const auto* end = std::end(kIndexGb18030Ranges);
  // The same search on the second column, which works because the ranges ascend by code point as
  // well as by pointer.
  const auto* it = std::upper_bound(std::begin(kIndexGb18030Ranges), end, c,
                                    [](char32_t key, const uint32_t(&r)[2]) { return key < r[1]; });
  --it;
  return (*it)[0] + c - (*it)[1];
}

// --- single-byte tables -------------------------------------------------------------------

struct SingleByteTable {
  std::array<char32_t, 128> upper{};                  // bytes 0x80..0xFF; 0 = no character
  std::vector<std::pair<char32_t, uint8_t>> reverse;  // (character, byte), sorted
};

// Fills the decoding half from the named index and derives the encoding half from it, so the two
// cannot disagree. Only ids with a table name in kInfo may come here.
std::unique_ptr<SingleByteTable> build_table(EncodingId id) {
  auto table = std::make_unique<SingleByteTable>();
  for (const auto& index : kSingleByteIndexes) {
    if (std::string_view(index.name) == info(id).table)
      std::copy(std::begin(index.points), std::end(index.points), table->upper.begin());
  }
  for (unsigned k = 0; k < 128; ++k) {
    // Slots without a character are left out, so the encoder cannot find a byte that decodes to an
    // error. Bytes are added in ascending order, which the stable sort below preserves.
    if (table->upper[k]) table->reverse.emplace_back(table->upper[k], static_cast<uint8_t>(0x80 + k));
  }
  // The lowest byte wins where two bytes share a character.
  std::stable_sort(table->reverse.begin(), table->reverse.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return table;
}

// Gives the table of one encoding, built on first use. Each encoding has its own once_flag, so
// threads wait only for the table they need. A built table is never replaced, which keeps the
// returned reference valid. If building throws, call_once lets the next caller try again.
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
    // Enough for characters below U+10000, which take at most three bytes. A table with a higher
    // one would overrun this array in the memcpy below.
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
    // Kept apart from the form, because only a byte without a character may set `lossy`.
    unmapped[k] = t.upper[k] == 0;
  }
  // Two passes: the exact length first, so the text is allocated once and never copied again.
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  // Returns the first non-ASCII byte at or after `from`, or `end`. It takes eight bytes at a time
  // while it can, then single ones.
  auto ascii_run = [&](const char* from) {
    while (end - from >= 8) {
      uint64_t word;
      // A memcpy, since `from` may have any alignment.
      std::memcpy(&word, from, 8);
      // A top bit set in any of the eight bytes marks a non-ASCII one; the byte loop below then
      // finds which. The order of bytes in the word does not matter.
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
    // Without an upper byte left, `stop` points past the input and must not be read.
    if (stop == end) break;
    auto b = static_cast<unsigned char>(*stop);
    // For windows-1252, "caf" and the byte 0xE9 count 3 + 2 = 5 bytes.
    length += forms[b - 0x80].length;
    lossy = lossy || unmapped[b - 0x80];
    q = stop + 1;
  }
  std::string out(length, '\0');
  char* w = out.data();
  // This pass must take exactly the steps of the first, since nothing here checks `w` against the
  // length.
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

// Stops at the first character the table lacks and puts it in `bad`; the part already encoded is
// thrown away. `bad` is not touched on success.
std::optional<std::string> encode_single_byte(EncodingId id, std::string_view text, char32_t& bad) {
  const auto& t = single_byte_table(id);
  std::string out;
  // Each character becomes one byte, so the result is never longer than the UTF-8 text.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Lands on the first of equal entries, which the stable sort made the lowest byte.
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
  // A unit of two bytes becomes at most three in UTF-8, and a surrogate pair keeps its four, so
  // half as much again covers whole units.
  out.reserve(bytes.size() + bytes.size() / 2);
  // Reads two bytes, so callers must check that `i + 1` lies inside the input.
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs two more bytes for its partner; at the end of the input it falls
      // through to the error.
      if (i + 3 < bytes.size()) {
        char32_t low = unit(i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200, which is
          // U+1F600.
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          // Together with the loop's own step this passes all four bytes of the pair.
          i += 2;
          continue;
        }
      }
      // Only the high surrogate is replaced. The unit after it is read again by itself, so an
      // ordinary character there is kept.
      out.append("\xEF\xBF\xBD");
      lossy = true;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append("\xEF\xBF\xBD");
      lossy = true;
    } else {
      append_utf8(out, u);
    }
  }
  // An odd byte at the end is half a unit and counts as one error.
  if (i < bytes.size()) {
    out.append("\xEF\xBF\xBD");
    lossy = true;
  }
  return out;
}

// Every code point of valid UTF-8 has a UTF-16 form, so there is no failure to report. No byte
// order mark is added.
std::string encode_utf16(std::string_view text, bool big_endian) {
  std::string out;
  // An upper bound: ASCII doubles, and no longer sequence grows by as much.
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
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  return out;
}

// --- the multi-byte decoders, step by step as the standard writes them ----------------------
//
// Each reads the bytes once; "prepending" bytes to the stream is going back to where they
// stand in the input, since they are always the bytes just read.

class Output {
 public:
  // Holds a reference to the caller's flag, which must outlive this object. The reserved size is
  // an estimate, since the string can still grow.
  explicit Output(size_t size, bool& lossy) : lossy_(lossy) { text_.reserve(size + size / 2); }
  void put(char32_t c) {
    if (c < 0x80) {
      text_.push_back(static_cast<char>(c));
    } else {
      append_utf8(text_, c);
    }
  }
  // One call stands for one error and one U+FFFD, however many bytes the decoder drops with it.
  void error() {
    text_.append("\xEF\xBF\xBD");
    lossy_ = true;
  }
  // Moves the text out, so it has to be the last call.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  bool& lossy_;
};

// Both ends belong to the range. A negative int turns into a huge unsigned value and fails the
// test.
bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// Serves both GBK and gb18030. `first`, `second` and `third` hold the bytes of an unfinished
// sequence, with 0 for "none"; this works because the values they accept begin at 0x30.
std::string decode_gb18030(std::string_view bytes, bool& lossy) {
  Output out(bytes.size(), lossy);
  unsigned first = 0, second = 0, third = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (third) {
      if (!in(b, 0x30, 0x39)) {
        first = second = third = 0;
        // The loop's ++i then lands on the second byte, so only the first is lost to the error and
        // the rest may start something valid.
        i -= 3;  // second, third and this byte again
        out.error();
        continue;
      }
      // The code is a number with mixed digits: ten values for the second and fourth bytes, 126
      // for the third, hence 1260 and 12600. 90 30 81 30 gives 15 * 12600 = 189000, which is
      // U+10000.
      char32_t c = gb18030_ranges_code_point(((first - 0x81) * 12600) + ((second - 0x30) * 1260) +
                                             ((third - 0x81) * 10) + b - 0x30);
      first = second = third = 0;
      c ? out.put(c) : out.error();
    } else if (second) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      first = second = 0;
      // As above, the next step begins at the second byte.
      i -= 2;  // second and this byte again
      out.error();
    } else if (first) {
      if (in(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      unsigned lead = first;
      first = 0;
      // Trails skip 0x7F: 0x40 to 0x7E are positions 0 to 62 and 0x80 to 0xFE are 63 to 189, so
      // each lead has 190.
      unsigned offset = b < 0x7F ? 0x40 : 0x41;
      char32_t c = 0;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) c = at(kIndexGb18030, (lead - 0x81) * 190 + (b - offset));
      if (c) {
        out.put(c);
        continue;
      }
      // An ASCII byte after a bad lead is read again, so a stray lead does not swallow a line feed
      // or a quote. A higher byte is taken with the error.
      if (b < 0x80) --i;
      out.error();
    } else if (b < 0x80) {
      out.put(b);
    } else if (b == 0x80) {
      out.put(0x20AC);
    } else if (b != 0xFF) {
      first = b;
    } else {
      out.error();
    }
  }
  // A sequence cut off by the end counts as one error, whether one, two or three bytes were held.
  if (first || second || third) out.error();
  return out.take();
}

std::string decode_big5(std::string_view bytes, bool& lossy) {
  Output out(bytes.size(), lossy);
  unsigned lead = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (lead) {
      unsigned l = lead;
      lead = 0;
      std::optional<uint32_t> pointer;
      // Trails come in two blocks: 0x40 to 0x7E are positions 0 to 62 and 0xA1 to 0xFE are 63 to
      // 156, so each lead has 157.
      unsigned offset = b < 0x7F ? 0x40 : 0x62;
      if (in(b, 0x40, 0x7E) || in(b, 0xA1, 0xFE)) pointer = (l - 0x81) * 157 + (b - offset);
      // These four codes stand for a letter and a combining mark, which a table with one code
      // point per slot cannot hold. An empty pointer equals none of the numbers, so it needs no
      // test first.
      if (pointer == 1133 || pointer == 1135 || pointer == 1164 || pointer == 1166) {
        out.put(*pointer < 1164 ? 0x00CA : 0x00EA);
        out.put(*pointer == 1133 || *pointer == 1164 ? 0x0304 : 0x030C);
        continue;
      }
      char32_t c = pointer ? at(kIndexBig5, *pointer) : 0;
      if (c) {
        out.put(c);
        continue;
      }
      if (b < 0x80) --i;
      out.error();
    } else if (b < 0x80) {
      out.put(b);
    } else if (in(b, 0x81, 0xFE)) {
      lead = b;
    } else {
      out.error();
    }
  }
  if (lead) out.error();
  return out.take();
}

// The standard's EUC-JP decoder, step by step (its numbers in the comments). Checked against
// the standard's own outputs and, for well-formed text, against ICU (whatwg_test.cpp).
std::string decode_euc_jp(std::string_view bytes, bool& lossy) {
  Output out(bytes.size(), lossy);
  unsigned lead = 0;
  // Set while the pair being read belongs to JIS X 0212. It must be cleared when the pair ends, or
  // the next pair would be looked up in the wrong index.
  bool jis0212 = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
      // 3: half-width katakana.
      lead = 0;
      out.put(0xFF61 - 0xA1 + b);
    } else if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
      // 4: the second byte of a JIS X 0212 character becomes the lead of its pair.
      jis0212 = true;
      lead = b;
    } else if (lead) {
      // 5: a pair ends here, whatever the byte; the flag goes with it.
      unsigned l = lead;
      lead = 0;
      char32_t c = 0;
      // The lead may still be 0x8E or 0x8F here, with a trail it does not allow. The range test
      // refuses both, so `c` stays 0.
      if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
        // Rows of 94: A4 A2 is 3 * 94 + 1 = 283, the hiragana U+3042.
        uint32_t pointer = (l - 0xA1) * 94 + b - 0xA1;
        c = jis0212 ? at(kIndexJis0212, pointer) : at(kIndexJis0208, pointer);
      }
      jis0212 = false;
      if (c) {
        out.put(c);
        continue;
      }
      // 5.5: only an ASCII byte is read again; any other bad trail (0x8E, 0x8F too) is taken
      // with the error.
      if (b < 0x80) --i;
      out.error();
    } else if (b < 0x80) {
      // 6
      out.put(b);
    } else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
      // 7
      lead = b;
    } else {
      // 8: 0x80 to 0x8D, 0x90 to 0xA0 and 0xFF.
      out.error();
    }
  }
  // 1: the input ends inside a sequence.
  if (lead) out.error();
  return out.take();
}

std::string decode_shift_jis(std::string_view bytes, bool& lossy) {
  Output out(bytes.size(), lossy);
  unsigned lead = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (lead) {
      unsigned l = lead;
      lead = 0;
      unsigned offset = b < 0x7F ? 0x40 : 0x41;
      // Leads come in two blocks, 0x81 to 0x9F and 0xE0 to 0xFC. With these offsets 0x9F is row 30
      // and 0xE0 is row 31, so the rows run on without a gap.
      unsigned lead_offset = l < 0xA0 ? 0x81 : 0xC1;
      char32_t c = 0;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
        // Each lead covers 188 trails, again without 0x7F: 82 A0 is 1 * 188 + 95 = 283, the same
        // pointer as A4 A2 in EUC-JP.
        uint32_t pointer = (l - lead_offset) * 188 + b - offset;
        // The standard's user-defined area maps onto private use.
        c = in(pointer, 8836, 10715) ? 0xE000 - 8836 + pointer : at(kIndexJis0208, pointer);
      }
      if (c) {
        out.put(c);
        continue;
      }
      if (b < 0x80) --i;
      out.error();
    } else if (b <= 0x80) {
      out.put(b);
    } else if (in(b, 0xA1, 0xDF)) {
      // Half-width katakana are single bytes in this encoding, so they must be told from leads
      // before the lead ranges are tried.
      out.put(0xFF61 - 0xA1 + b);
    } else if (in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC)) {
      lead = b;
    } else {
      out.error();
    }
  }
  if (lead) out.error();
  return out.take();
}

std::string decode_euc_kr(std::string_view bytes, bool& lossy) {
  Output out(bytes.size(), lossy);
  unsigned lead = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (lead) {
      unsigned l = lead;
      lead = 0;
      // The 190 positions from 0x41 to 0xFE are counted straight through, and trails without a
      // character are empty slots. B0 A1 is 47 * 190 + 96 = 9026, which is U+AC00.
      char32_t c = in(b, 0x41, 0xFE) ? at(kIndexEucKr, (l - 0x81) * 190 + (b - 0x41)) : 0;
      if (c) {
        out.put(c);
        continue;
      }
      if (b < 0x80) --i;
      out.error();
    } else if (b < 0x80) {
      out.put(b);
    } else if (in(b, 0x81, 0xFE)) {
      lead = b;
    } else {
      out.error();
    }
  }
  if (lead) out.error();
  return out.take();
}

std::string decode_iso_2022_jp(std::string_view bytes, bool& lossy) {
  // The first four states are character sets that an escape can select; the others are steps
  // inside a pair or an escape.
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  Output out(bytes.size(), lossy);
  // `output_state` remembers the set chosen by the last valid escape, which is where a broken
  // escape returns to.
  State state = State::Ascii, output_state = State::Ascii;
  unsigned lead = 0;
  // True from a valid escape until something is read in the new set. A second escape in that time
  // is an error, so an escape that selects a set for nothing does not go unnoticed.
  bool output_flag = false;
  // The end of the input is one more step (b < 0), as in the standard.
  for (size_t i = 0; i <= bytes.size(); ++i) {
    int b = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : -1;
    switch (state) {
      case State::Ascii:
      case State::Roman:
        if (b == 0x1B) {
          state = State::EscapeStart;
        } else if (b < 0) {
          return out.take();
        } else if (b <= 0x7F && b != 0x0E && b != 0x0F) {
          output_flag = false;
          // The Roman set differs from ASCII in two places: 0x5C is the yen sign and 0x7E the
          // overline.
          if (state == State::Roman && b == 0x5C) {
            out.put(0x00A5);
          } else if (state == State::Roman && b == 0x7E) {
            out.put(0x203E);
          } else {
            out.put(static_cast<char32_t>(b));
          }
        } else {
          output_flag = false;
          out.error();
        }
        break;
      case State::Katakana:
        if (b == 0x1B) {
          state = State::EscapeStart;
        } else if (b < 0) {
          return out.take();
        } else if (in(b, 0x21, 0x5F)) {
          output_flag = false;
          out.put(0xFF61 - 0x21 + b);
        } else {
          output_flag = false;
          out.error();
        }
        break;
      case State::LeadByte:
        if (b == 0x1B) {
          state = State::EscapeStart;
        } else if (b < 0) {
          return out.take();
        } else if (in(b, 0x21, 0x7E)) {
          output_flag = false;
          lead = b;
          state = State::TrailByte;
        } else {
          output_flag = false;
          out.error();
        }
        break;
      case State::TrailByte:
        // An escape in the middle of a pair ends the pair with an error but still counts as an
        // escape, so the change of set is not lost.
        if (b == 0x1B) {
          state = State::EscapeStart;
          out.error();
        } else if (b >= 0 && in(b, 0x21, 0x7E)) {
          state = State::LeadByte;
          char32_t c = at(kIndexJis0208, (lead - 0x21) * 94 + b - 0x21);
          c ? out.put(c) : out.error();
        } else {
          state = State::LeadByte;
          if (b < 0) --i;  // the end again, now in the lead-byte state
          out.error();
        }
        break;
      case State::EscapeStart:
        if (b == 0x24 || b == 0x28) {
          lead = b;
          state = State::Escape;
        } else {
          // Whatever followed the escape character, even the end of the input, is read again in
          // the earlier set.
          --i;
          output_flag = false;
          state = output_state;
          out.error();
        }
        break;
      case State::Escape: {
        // `lead` serves here for the escape's second byte; clearing it keeps it from being taken
        // for half of a character.
        unsigned l = lead;
        lead = 0;
        std::optional<State> next;
        // "(B" selects ASCII, "(J" Roman, "(I" katakana, and "$@" or "$B" the two-byte set.
        if (l == 0x28 && b == 0x42) next = State::Ascii;
        else if (l == 0x28 && b == 0x4A) next = State::Roman;
        else if (l == 0x28 && b == 0x49) next = State::Katakana;
        else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          // The old value has to be saved before the flag is set, or each escape would report an
          // error.
          bool output = output_flag;
          output_flag = true;
          if (output) out.error();
        } else {
          // The escape character alone is dropped; the loop's ++i lands on the byte after it,
          // which is then read as ordinary text.
          i -= 2;  // the escape's lead and this byte again
          output_flag = false;
          state = output_state;
          out.error();
        }
        break;
      }
    }
  }
  return out.take();
}

// --- the multi-byte encoders ----------------------------------------------------------------

class Bytes {
 public:
  // A starting size, not a limit: four-byte gb18030 codes and the escapes of ISO-2022-JP can need
  // more.
  explicit Bytes(size_t size) { text_.reserve(size + 16); }
  void put(unsigned b) { text_.push_back(static_cast<char>(b)); }
  void put(unsigned a, unsigned b) {
    put(a);
    put(b);
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The characters the gb18030 encoder sends to the two-byte codes they had before GB18030-2022
// moved them out of private use.
std::optional<uint32_t> gb18030_private_use(char32_t c) {
  static constexpr std::pair<char32_t, uint16_t> kMoved[] = {
      {0xE78D, 0xA6D9}, {0xE78E, 0xA6DA}, {0xE78F, 0xA6DB}, {0xE790, 0xA6DC}, {0xE791, 0xA6DD},
      {0xE792, 0xA6DE}, {0xE793, 0xA6DF}, {0xE794, 0xA6EC}, {0xE795, 0xA6ED}, {0xE796, 0xA6F3},
      {0xE81E, 0xFE59}, {0xE826, 0xFE61}, {0xE82B, 0xFE66}, {0xE82C, 0xFE67}, {0xE832, 0xFE6D},
      {0xE843, 0xFE7E}, {0xE854, 0xFE90}, {0xE864, 0xFEA0},
  };
  // A match gives both bytes in one number: U+E78D yields 0xA6D9, written as A6 D9.
  for (const auto& [from, to] : kMoved) {
    if (from == c) return to;
  }
  return std::nullopt;
}

// With `gbk` the result is limited to codes of one or two bytes, and a character that would need
// four is refused.
std::optional<std::string> encode_gb18030(std::string_view text, bool gbk, char32_t& bad) {
  Bytes out(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      out.put(c);
      continue;
    }
    // Refused in both forms, before gb18030_ranges_pointer could give it a code. The comma
    // expression sets `bad` and then returns the empty result; the other encoders use it too.
    if (c == 0xE5E5) return bad = c, std::nullopt;
    // Only GBK writes the euro sign as the single byte 0x80; gb18030 goes on to the index. The
    // shared decoder accepts both.
    if (gbk && c == 0x20AC) {
      out.put(0x80);
      continue;
    }
    if (auto code = gb18030_private_use(c)) {
      out.put(*code >> 8, *code & 0xFF);
      continue;
    }
    // Must come before the ranges, which give a pointer for any character, even one that has a
    // two-byte code.
    if (auto pointer = reverse_gb18030().first(c)) {
      unsigned trail = *pointer % 190;
      // Undoes the decoder's offsets: position 62 becomes 0x7E and position 63 becomes 0x80,
      // stepping over 0x7F.
      out.put(*pointer / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
      continue;
    }
    if (gbk) return bad = c, std::nullopt;
    // Takes the mixed digits apart from the top: U+10000 has pointer 189000, so 15 gives 0x90 and
    // the rest is zero, written as 90 30 81 30.
    uint32_t pointer = gb18030_ranges_pointer(c);
    out.put(pointer / 12600 + 0x81);
    pointer %= 12600;
    out.put(pointer / 1260 + 0x30);
    pointer %= 1260;
    out.put(pointer / 10 + 0x81, pointer % 10 + 0x30);
  }
  return out.take();
}

std::optional<std::string> encode_big5(std::string_view text, char32_t& bad) {
  Bytes out(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      out.put(c);
      continue;
    }
    // These few take the last of their pointers, as other encoders do.
    bool last = c == 0x2550 || c == 0x255E || c == 0x2561 || c == 0x256A || c == 0x5341 || c == 0x5345;
    auto pointer = last ? reverse_big5().last(c) : reverse_big5().first(c);
    if (!pointer) return bad = c, std::nullopt;
    unsigned trail = *pointer % 157;
    // Position 62 is trail 0x7E and position 63 jumps to 0xA1, where the second block begins.
    out.put(*pointer / 157 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62));
  }
  return out.take();
}

std::optional<std::string> encode_euc_jp(std::string_view text, char32_t& bad) {
  Bytes out(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      out.put(c);
    } else if (c == 0x00A5) {
      // The yen sign and the overline share the ASCII bytes of backslash and tilde, so they come
      // back from decode_euc_jp as those.
      out.put(0x5C);
    } else if (c == 0x203E) {
      out.put(0x7E);
    } else if (in(c, 0xFF61, 0xFF9F)) {
      out.put(0x8E, c - 0xFF61 + 0xA1);
    } else {
      // The minus sign U+2212 is looked up as the full-width hyphen-minus. Only JIS X 0208 is
      // searched, so the three-byte codes that the decoder reads are never written.
      auto pointer = reverse_jis0208().first(c == 0x2212 ? 0xFF0D : c);
      if (!pointer) return bad = c, std::nullopt;
      // For U+3042 the pointer 283 gives 3 and 1, which is A4 A2.
      out.put(*pointer / 94 + 0xA1, *pointer % 94 + 0xA1);
    }
  }
  return out.take();
}

std::optional<std::string> encode_shift_jis(std::string_view text, char32_t& bad) {
  Bytes out(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c <= 0x80) {
      out.put(c);
    } else if (c == 0x00A5) {
      out.put(0x5C);
    } else if (c == 0x203E) {
      out.put(0x7E);
    } else if (in(c, 0xFF61, 0xFF9F)) {
      out.put(c - 0xFF61 + 0xA1);
    } else {
      auto pointer = reverse_shift_jis().first(c == 0x2212 ? 0xFF0D : c);
      if (!pointer) return bad = c, std::nullopt;
      unsigned lead = *pointer / 188, trail = *pointer % 188;
      // Undoes both offsets: row 30 is lead 0x9F and row 31 jumps to 0xE0; trail position 63 steps
      // over 0x7F. Pointer 283 gives row 1, position 95, which is 82 A0.
      out.put(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
    }
  }
  return out.take();
}

std::optional<std::string> encode_euc_kr(std::string_view text, char32_t& bad) {
  Bytes out(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c < 0x80) {
      out.put(c);
      continue;
    }
    auto pointer = reverse_euc_kr().first(c);
    if (!pointer) return bad = c, std::nullopt;
    // The trail needs no second offset, since this index counts all 190 positions from 0x41.
    out.put(*pointer / 190 + 0x81, *pointer % 190 + 0x41);
  }
  return out.take();
}

// Keeps track of the set the reader will be in and writes an escape only when the next character
// needs another one. The half-width katakana set is never selected.
std::optional<std::string> encode_iso_2022_jp(std::string_view text, char32_t& bad) {
  enum class State { Ascii, Roman, Jis0208 };
  Bytes out(text.size());
  State state = State::Ascii;
  // Changes the state and writes the escape together; if one were done without the other, the
  // following bytes would be read in the wrong set.
  auto to = [&](State next, unsigned a, unsigned b) {
    state = next;
    out.put(0x1B);
    out.put(a, b);
  };
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    // Escape and shift characters are never written, so no text can switch the decoder.
    if (c == 0x0E || c == 0x0F || c == 0x1B) return bad = c, std::nullopt;
    // In the Roman set the bytes 0x5C and 0x7E mean yen and overline, so a backslash or tilde has
    // to go back to ASCII first.
    if (c < 0x80 && (state == State::Ascii || (state == State::Roman && c != 0x5C && c != 0x7E))) {
      out.put(c);
      continue;
    }
    if (state == State::Roman && (c == 0x00A5 || c == 0x203E)) {
      out.put(c == 0x00A5 ? 0x5C : 0x7E);
      continue;
    }
    // Reached from the two-byte set, or from Roman with a backslash or tilde.
    if (c < 0x80) {
      to(State::Ascii, 0x28, 0x42);
      out.put(c);
      continue;
    }
    if (c == 0x00A5 || c == 0x203E) {
      to(State::Roman, 0x28, 0x4A);
      out.put(c == 0x00A5 ? 0x5C : 0x7E);
      continue;
    }
    char32_t k = c == 0x2212 ? 0xFF0D : c;
    // Half-width katakana are replaced by the characters in this table, so they do not come back
    // in their original form. `c` is left alone, so that `bad` reports the character as it stands
    // in the text.
    if (in(k, 0xFF61, 0xFF9F)) k = kIndexIso2022JpKatakana[k - 0xFF61];
    auto pointer = reverse_jis0208().first(k);
    if (!pointer) return bad = c, std::nullopt;
    if (state != State::Jis0208) to(State::Jis0208, 0x24, 0x42);
    // U+3042 in an otherwise empty text is written as 1B 24 42, then 24 22, then 1B 28 42.
    out.put(*pointer / 94 + 0x21, *pointer % 94 + 0x21);
  }
  // The text ends in ASCII, the set a reader starts in, so anything joined after it is read
  // correctly.
  if (state != State::Ascii) to(State::Ascii, 0x28, 0x42);
  return out.take();
}

}  // namespace

std::optional<EncodingId> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  // The limit protects the buffer below and costs nothing, as no label in the table is this long.
  if (label.empty() || label.size() > 32) return std::nullopt;
  char lower[33];
  for (size_t i = 0; i < label.size(); ++i) lower[i] = ascii_lower(label[i]);
  // The view carries its length, so the buffer needs no terminating NUL.
  std::string_view key(lower, label.size());
  for (const auto& entry : kLabels) {
    if (key == entry.label) return entry.id;
  }
  return std::nullopt;
}

// Views a string literal in kInfo, so the result stays valid for the whole run.
std::string_view encoding_name(EncodingId id) { return info(id).name; }

// `lossy` is set when something had to be replaced and is never cleared here, so the caller must
// start it as false; one flag can then cover several calls. Byte order marks are not removed: FF
// FE read as Utf16Le gives U+FEFF.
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
      // Input of any length above zero gives a single U+FFFD, and empty input is no loss.
      if (bytes.empty()) return {};
      lossy = true;
      return "\xEF\xBF\xBD";
    case E::XUserDefined: {
      std::string out;
      out.reserve(bytes.size() * 3);
      for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        // Upper bytes go to U+F780 to U+F7FF, one for one, so this encoding never loses anything
        // and encode_text can undo it.
        append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
      }
      return out;
    }
    case E::Gbk:
    case E::Gb18030:
      return decode_gb18030(bytes, lossy);
    case E::Big5:
      return decode_big5(bytes, lossy);
    case E::EucJp:
      return decode_euc_jp(bytes, lossy);
    case E::Iso2022Jp:
      return decode_iso_2022_jp(bytes, lossy);
    case E::ShiftJis:
      return decode_shift_jis(bytes, lossy);
    case E::EucKr:
      return decode_euc_kr(bytes, lossy);
    // An id that reaches this branch must have a table name in kInfo.
    default:
      return decode_single_byte(id, bytes, lossy);
  }
}

// Expects valid UTF-8, which next_code_point does not check. `unencodable` is written only when
// the result is empty, so its value means nothing after success.
std::optional<std::string> encode_text(EncodingId id, std::string_view text, char32_t& unencodable) {
  switch (id) {
    case E::Utf8:
    // The replacement encoding cannot be written as such, so its text goes out as UTF-8,
    // unchanged.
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
    case E::Gbk:
    case E::Gb18030:
      return encode_gb18030(text, id == E::Gbk, unencodable);
    case E::Big5:
      return encode_big5(text, unencodable);
    case E::EucJp:
      return encode_euc_jp(text, unencodable);
    case E::Iso2022Jp:
      return encode_iso_2022_jp(text, unencodable);
    case E::ShiftJis:
      return encode_shift_jis(text, unencodable);
    case E::EucKr:
      return encode_euc_kr(text, unencodable);
    default:
      return encode_single_byte(id, text, unencodable);
  }
}

}  // namespace uvo
