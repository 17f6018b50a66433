#pragma once
// The text codec of the editor: from a file's bytes to the text it shows (with what is needed to
// write it back the same way) and back, and the decision whether bytes are a text at all.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/encoding.hpp"

namespace uvo {

enum class LineEnding { Lf, Crlf, Cr };

// "lf", "crlf", "cr".
std::string_view line_ending_name(LineEnding ending);

// The name in any letter case, compared whole ("CRLF", "Lf"); absent for anything else.
std::optional<LineEnding> parse_line_ending(std::string_view name);

// The first line break of the text; absent when it has none.
std::optional<LineEnding> detect_line_ending(std::string_view text);

struct DecodedText {
  std::string text;      // UTF-8, without the byte-order mark
  std::string encoding;  // the standard name in lower case
  bool bom = false;
  bool lossy = false;
  std::optional<LineEnding> line_ending;
};

// By the byte-order mark, else UTF-8 when valid, else the detector's guess (never UTF-8).
// Takes the bytes by value: valid UTF-8 without a mark becomes the text without a copy.
DecodedText decode_file_text(std::string bytes);

// Under the encoding a label names; a byte-order mark counts only when it is that encoding's.
// Absent when the label names no encoding.
std::optional<DecodedText> decode_file_text_as(std::string bytes, std::string_view label);

enum class TextKind { Text, Large, Binary };

// "text", "large", "binary".
std::string_view text_kind_name(TextKind kind);

// The longest line in bytes: lines split at 0A, a CR before it counted.
uint64_t longest_line(std::string_view bytes);

// A byte 00 among the first 8,192 bytes, unless the bytes start with a UTF-16 mark.
bool looks_binary(std::string_view bytes);

// Large (more than max_bytes, or a line longer than max_line), binary, or text.
TextKind classify_text_kind(std::string_view bytes, uint64_t max_bytes, uint64_t max_line);

struct ClassifiedText {
  TextKind kind;
  std::optional<DecodedText> text;  // for kind text
};
ClassifiedText classify_text_bytes(std::string bytes, uint64_t max_bytes, uint64_t max_line);

struct EncodeError {
  enum class Kind { UnknownEncoding, Unencodable };
  Kind kind;
  std::string label;        // UnknownEncoding: exactly as given
  char32_t character = 0;   // Unencodable: the first character the encoding cannot hold
};

// "unknown encoding <label>" or "the character '<c>' does not exist in this encoding".
std::string encoding_error_text(const EncodeError& error);

// The character as a quoted literal: '\'' '\\' '\t' '\r' '\n' '\0', '\u{..}' for characters
// that do not print and combining marks, anything else as itself.
std::string char_literal(char32_t c);

// The character as UTF-8.
std::string char_to_utf8(char32_t c);

// The text (lines broken by U+000A alone) as the bytes of a file: line breaks converted, encoded,
// with the encoding's mark when `bom` (only the UTF encodings have one).
std::expected<std::string, EncodeError> encode_file_text(std::string_view text,
                                                         std::string_view label, bool bom,
                                                         LineEnding ending);

// The guess of the encoding detector for bytes that are not valid UTF-8: never UTF-8 (nor
// UTF-16 or the replacement encoding); windows-1252 when it has no better answer.
EncodingId detect_legacy_encoding(std::string_view bytes);

}  // namespace uvo
