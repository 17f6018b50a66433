/*
 * Converts between document bytes and UTF-8 text, and between encodings and their labels. One
 * byte-to-character mapping serves both directions: decoding applies it to each byte, and encoding
 * searches it backwards, so the two cannot disagree. UTF-8 bypasses the mapping.
 */
#include "large/encodings.hpp"

#include <array>

#include "platform/utf8.hpp"

namespace uvo::large {

namespace {

// windows-1252 0x80..0x9F; the five unassigned bytes stand for the C1 control of their value.
constexpr std::array<char32_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};


// Decodes one character of valid UTF-8 at text[at], advancing at.
char32_t next_char(std::string_view text, size_t& at) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(at);
  // The lead byte gives the length, and the mask keeps its payload bits. For E2 82 AC, n is 3 and
  // the mask 0x0F, so c runs 0x2, 0x82, 0x20AC. The clamp below stops reads past the end of text.
  size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  n = std::min(n, text.size() - at);
  char32_t c = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (b(at + i) & 0x3F);
  at += n;
  return c;
}

}  // namespace

// Bytes without a special case map to the code point of equal value. Byte 0xA4 is thus U+20AC in
// Iso8859_15 but U+00A4 in Iso8859_1.
char32_t single_byte_code_point(Encoding encoding, unsigned char byte) {
  if (byte < 0x80) return byte;
  switch (encoding) {
    case Encoding::Windows1252:
      return byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte;
    case Encoding::Iso8859_15:
      switch (byte) {
        case 0xA4:
          return 0x20AC;
        case 0xA6:
          return 0x0160;
        case 0xA8:
          return 0x0161;
        case 0xB4:
          return 0x017D;
        case 0xB8:
          return 0x017E;
        case 0xBC:
          return 0x0152;
        case 0xBD:
          return 0x0153;
        case 0xBE:
          return 0x0178;
        default:
          return byte;
      }
    default:
      return byte;
  }
}

std::string_view encoding_label(Encoding encoding) {
  for (const auto& entry : kEncodingLabels)
    if (entry.encoding == encoding) return entry.label;
  return "utf-8";
}

// The match is exact, including case: "UTF-8" yields nullopt.
std::optional<Encoding> encoding_from_label(std::string_view label) {
  for (const auto& entry : kEncodingLabels)
    if (entry.label == label) return entry.encoding;
  return std::nullopt;
}

std::string decode_text(Encoding encoding, std::string_view bytes) {
  if (encoding == Encoding::Utf8) return utf8_lossy(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes)
    append_utf8(out, single_byte_code_point(encoding, static_cast<unsigned char>(byte)));
  return out;
}

std::string encode_text(Encoding encoding, std::string_view text,
                        std::optional<char32_t>& unencodable) {
  if (encoding == Encoding::Utf8) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char32_t c = next_char(text, at);
    // ASCII must be handled here, since the search below starts at 0x80.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::optional<unsigned char> byte;
    if (encoding == Encoding::Iso8859_1) {
      if (c <= 0xFF) byte = static_cast<unsigned char>(c);
    } else {
      // Tries at most 128 bytes and stops at the first that decodes to c.
      for (unsigned v = 0x80; v <= 0xFF && !byte; ++v)
        if (single_byte_code_point(encoding, static_cast<unsigned char>(v)) == c)
          byte = static_cast<unsigned char>(v);
    }
    if (!byte) {
      // The result then holds only the text before this character. On success unencodable is left
      // untouched, so callers pass it in empty.
      unencodable = c;
      return out;
    }
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

}  // namespace uvo::large
