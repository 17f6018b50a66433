#pragma once
// The encodings a large document may be read in, and the conversions between document bytes and
// the UTF-8 text that crosses the bridge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo::large {

enum class Encoding : uint8_t { Utf8 = 0, Windows1252 = 1, Iso8859_1 = 2, Iso8859_15 = 3 };

inline constexpr struct {
  Encoding encoding;
  std::string_view label;
} kEncodingLabels[] = {
    {Encoding::Utf8, "utf-8"},
    {Encoding::Windows1252, "windows-1252"},
    {Encoding::Iso8859_1, "iso-8859-1"},
    {Encoding::Iso8859_15, "iso-8859-15"},
};

std::string_view encoding_label(Encoding encoding);
// The character of one byte in a single-byte encoding (ASCII bytes stand for themselves).
char32_t single_byte_code_point(Encoding encoding, unsigned char byte);
std::optional<Encoding> encoding_from_label(std::string_view label);

// Ill-formed UTF-8 becomes U+FFFD per maximal subpart; single-byte encodings decode every byte.
std::string decode_text(Encoding encoding, std::string_view bytes);

// The bytes of text in a single-byte encoding; on a character the encoding lacks, stops and
// stores it in unencodable. UTF-8 text is stored unchanged.
std::string encode_text(Encoding encoding, std::string_view text,
                        std::optional<char32_t>& unencodable);

}  // namespace uvo::large
