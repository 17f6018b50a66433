#pragma once
// The encodings of the WHATWG Encoding Standard: their labels, names, and conversion between
// their bytes and UTF-8. Legacy multi-byte encodings go through ICU converters; single-byte
// tables are built from ICU's and mended where ICU and the standard disagree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

enum class EncodingId : uint8_t {
  Utf8,
  Ibm866,
  Iso8859_2,
  Iso8859_3,
  Iso8859_4,
  Iso8859_5,
  Iso8859_6,
  Iso8859_7,
  Iso8859_8,
  Iso8859_8I,
  Iso8859_10,
  Iso8859_13,
  Iso8859_14,
  Iso8859_15,
  Iso8859_16,
  Koi8R,
  Koi8U,
  Macintosh,
  Windows874,
  Windows1250,
  Windows1251,
  Windows1252,
  Windows1253,
  Windows1254,
  Windows1255,
  Windows1256,
  Windows1257,
  Windows1258,
  XMacCyrillic,
  Gbk,
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

// The label rules of the standard: ASCII white space around the label is trimmed and case is
// ignored. Absent when the label names no encoding.
std::optional<EncodingId> encoding_for_label(std::string_view label);

// The standard name in ASCII lower case: "utf-8", "windows-1252", "shift_jis" ...
std::string_view encoding_name(EncodingId id);

// Decodes bytes (no byte-order-mark handling) to UTF-8; each malformed sequence becomes U+FFFD
// and sets `lossy`.
std::string decode_bytes(EncodingId id, std::string_view bytes, bool& lossy);

// Encodes valid UTF-8 text by the standard's encoder of `id` (no byte-order mark; the
// replacement encoding writes UTF-8). On the first character the encoding cannot represent the
// result is absent and `unencodable` holds that character.
std::optional<std::string> encode_text(EncodingId id, std::string_view text, char32_t& unencodable);

}  // namespace uvo
