/*
 * Reads a file's bytes into UTF-8 text together with what is needed to write them back, and writes
 * edited text as bytes again. A mark decides the encoding first, then UTF-8 validity, then the
 * detector, and these routes meet in decoded(), which fills the result. classify_text_bytes judges
 * the bytes before decoding, so large or binary input is never converted. Writing goes the other
 * way: line breaks are converted while the text is still UTF-8, then it is encoded, and the mark
 * goes in front last. The functions share no state, so they can be called in any order.
 */
#include "core/text/text_codec.hpp"

#include <unicode/uchar.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr size_t kBinaryProbe = 8192;

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

DecodedText decoded(std::string text, EncodingId id, bool bom, bool lossy) {
  DecodedText out;
  // Must come before the move below, which takes the contents of text away.
  out.line_ending = detect_line_ending(text);
  out.text = std::move(text);
  out.encoding = std::string(encoding_name(id));
  out.bom = bom;
  out.lossy = lossy;
  return out;
}

// Decodes bytes[skip..]; for UTF-8 input that is valid, the buffer itself becomes the text.
DecodedText decode_after_mark(std::string bytes, size_t skip, EncodingId id, bool bom) {
  bool lossy = false;
  if (id == EncodingId::Utf8) {
    std::string_view rest = std::string_view(bytes).substr(skip);
    if (is_valid_utf8(rest)) {
      // rest points into bytes, so it must not be read after this erase shifts the buffer.
      bytes.erase(0, skip);
      return decoded(std::move(bytes), id, bom, false);
    }
    return decoded(utf8_lossy(rest), id, bom, true);
  }
  std::string text = decode_bytes(id, std::string_view(bytes).substr(skip), lossy);
  return decoded(std::move(text), id, bom, lossy);
}

}  // namespace

std::string_view line_ending_name(LineEnding ending) {
  switch (ending) {
    case LineEnding::Lf:
      return "lf";
    case LineEnding::Crlf:
      return "crlf";
    case LineEnding::Cr:
      return "cr";
  }
  return "lf";
}

std::optional<LineEnding> parse_line_ending(std::string_view name) {
  std::string lower(name);
  // Folds ASCII letters only and trims nothing: "CRLF" matches, "crlf " does not.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "lf") return LineEnding::Lf;
  if (lower == "crlf") return LineEnding::Crlf;
  if (lower == "cr") return LineEnding::Cr;
  return std::nullopt;
}

std::optional<LineEnding> detect_line_ending(std::string_view text) {
  size_t at = text.find_first_of("\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  if (text[at] == '\n') return LineEnding::Lf;
  // The bounds test covers a CR that is the last byte: "ab\r" is Cr.
  if (at + 1 < text.size() && text[at + 1] == '\n') return LineEnding::Crlf;
  return LineEnding::Cr;
}

DecodedText decode_file_text(std::string bytes) {
  std::string_view v(bytes);
  if (v.size() >= 3 && starts_with_bytes(v, "\xEF\xBB\xBF"))
    return decode_after_mark(std::move(bytes), 3, EncodingId::Utf8, true);
  if (v.size() >= 2 && starts_with_bytes(v, "\xFE\xFF"))
    return decode_after_mark(std::move(bytes), 2, EncodingId::Utf16Be, true);
  if (v.size() >= 2 && starts_with_bytes(v, "\xFF\xFE"))
    return decode_after_mark(std::move(bytes), 2, EncodingId::Utf16Le, true);
  if (is_valid_utf8(v)) return decoded(std::move(bytes), EncodingId::Utf8, false, false);
  // The guess has to be made before bytes is moved, because v looks into that buffer.
  EncodingId guess = detect_legacy_encoding(v);
  return decode_after_mark(std::move(bytes), 0, guess, false);
}

std::optional<DecodedText> decode_file_text_as(std::string bytes, std::string_view label) {
  auto id = encoding_for_label(label);
  if (!id) return std::nullopt;
  std::string_view v(bytes);
  size_t skip = 0;
  // At most one of these tests can hold, since each wants a different id. A mark of another
  // encoding stays in the input and is decoded as characters, with bom false.
  if (*id == EncodingId::Utf8 && v.size() >= 3 && starts_with_bytes(v, "\xEF\xBB\xBF")) skip = 3;
  if (*id == EncodingId::Utf16Le && v.size() >= 2 && starts_with_bytes(v, "\xFF\xFE")) skip = 2;
  if (*id == EncodingId::Utf16Be && v.size() >= 2 && starts_with_bytes(v, "\xFE\xFF")) skip = 2;
  return decode_after_mark(std::move(bytes), skip, *id, skip > 0);
}

std::string_view text_kind_name(TextKind kind) {
  switch (kind) {
    case TextKind::Text:
      return "text";
    case TextKind::Large:
      return "large";
    case TextKind::Binary:
      return "binary";
  }
  return "text";
}

uint64_t longest_line(std::string_view bytes) {
  uint64_t longest = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char* stop = nl ? static_cast<const char*>(nl) : end;
    longest = std::max<uint64_t>(longest, static_cast<uint64_t>(stop - p));
    if (!nl) break;
    // Steps over the break. When the break was the last byte, p equals end and the loop stops, so
    // a final newline adds no further line.
    p = stop + 1;
  }
  return longest;
}

bool looks_binary(std::string_view bytes) {
  // UTF-16 stores ASCII letters with a zero byte each, so such a file would fail the test below.
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) return false;
  size_t probe = std::min(bytes.size(), kBinaryProbe);
  return std::memchr(bytes.data(), 0, probe) != nullptr;
}

// The order decides the answer: size is tested first, so oversized bytes are not scanned, and
// binary comes before the line test. Both limits are inclusive: 4 bytes with max_bytes 4 can still
// be Text.
TextKind classify_text_kind(std::string_view bytes, uint64_t max_bytes, uint64_t max_line) {
  if (bytes.size() > max_bytes) return TextKind::Large;
  if (looks_binary(bytes)) return TextKind::Binary;
  if (longest_line(bytes) > max_line) return TextKind::Large;
  return TextKind::Text;
}

ClassifiedText classify_text_bytes(std::string bytes, uint64_t max_bytes, uint64_t max_line) {
  TextKind kind = classify_text_kind(bytes, max_bytes, max_line);
  if (kind != TextKind::Text) return {kind, std::nullopt};
  return {kind, decode_file_text(std::move(bytes))};
}

std::string char_to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::string char_literal(char32_t c) {
  switch (c) {
    case U'\\':
      return "'\\\\'";
    case U'\'':
      return "'\\''";
    case U'\t':
      return "'\\t'";
    case U'\r':
      return "'\\r'";
    case U'\n':
      return "'\\n'";
    case U'\0':
      return "'\\0'";
    default:
      break;
  }
  auto cp = static_cast<UChar32>(c);
  if (!u_isprint(cp) || u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND))
    return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(c));
  return "'" + char_to_utf8(c) + "'";
}

std::string encoding_error_text(const EncodeError& error) {
  if (error.kind == EncodeError::Kind::UnknownEncoding) return "unknown encoding " + error.label;
  return "the character " + char_literal(error.character) + " does not exist in this encoding";
}

std::expected<std::string, EncodeError> encode_file_text(std::string_view text,
                                                         std::string_view label, bool bom,
                                                         LineEnding ending) {
  auto id = encoding_for_label(label);
  if (!id) return std::unexpected(EncodeError{EncodeError::Kind::UnknownEncoding, std::string(label)});

  std::string converted;
  // lines views either text or converted, so converted is declared out here to live until the
  // encoding is done.
  std::string_view lines = text;
  if (ending == LineEnding::Cr) {
    converted.assign(text);
    for (char& c : converted) {
      if (c == '\n') c = '\r';
    }
    lines = converted;
  } else if (ending == LineEnding::Crlf) {
    // Room for about one break in 16 bytes: 1600 bytes reserve 1716. More breaks only make the
    // string grow.
    converted.reserve(text.size() + text.size() / 16 + 16);
    size_t from = 0;
    // Only LF is looked for, so a CR already in the text stays: "a\r\nb" becomes "a\r\r\nb".
    for (size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1) {
      converted.append(text.substr(from, at - from));
      converted.append("\r\n");
    }
    converted.append(text.substr(from));
    lines = converted;
  }

  std::string out;
  if (*id == EncodingId::Utf8) {
    out.reserve(lines.size() + 3);
    if (bom) out.append("\xEF\xBB\xBF");
    out.append(lines);
    return out;
  }
  char32_t bad = 0;
  auto body = encode_text(*id, lines, bad);
  if (!body) return std::unexpected(EncodeError{EncodeError::Kind::Unencodable, {}, bad});
  // For an encoding other than these and UTF-8, bom is ignored and the body goes out alone.
  if (bom && *id == EncodingId::Utf16Le) return "\xFF\xFE" + *body;
  if (bom && *id == EncodingId::Utf16Be) return "\xFE\xFF" + *body;
  return std::move(*body);
}

}  // namespace uvo
