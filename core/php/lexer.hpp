#pragma once
// The PHP and Blade tokenizer: a file's text cut into byte-range tokens of fourteen kinds that tile
// it. It knows no keywords and builds no tree; the model builder gives tokens their meaning.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace uvo::php {

// The numeric values are compared by the model and its consumers.
enum class PhpTokenKind : uint8_t {
  Text = 0,          // outside PHP: markup, Blade text, every gap between other tokens
  OpenTag = 1,       // "<?php", "<?=", the short "<?"
  CloseTag = 2,      // "?>" with a directly following line end
  Whitespace = 3,
  Comment = 4,       // line and block comments, Blade "{{-- --}}"
  DocComment = 5,    // "/**" followed by a blank
  Variable = 6,      // "$name"
  Name = 7,          // identifiers and qualified names, keywords included
  Number = 8,
  String = 9,        // a whole literal without interpolation
  StringPart = 10,   // a literal piece of a string that holds interpolation
  Punct = 11,        // operators, single bytes and the delimiters marked out by the scanners
  ComponentTag = 12, // Blade "x-alert", "livewire:counter"
  Directive = 13,    // Blade "@foreach"
};

// A half-open byte range of the file text; never empty.
struct PhpToken {
  uint64_t start = 0;
  uint64_t end = 0;
  PhpTokenKind kind = PhpTokenKind::Text;
  friend bool operator==(const PhpToken&, const PhpToken&) = default;
};

// How one scan ends: ordinary code ends at "?>", an interpolation at its closing "}", embedded
// code (Blade echoes and arguments, a bracketed index in a string) only at its limit.
enum class PhpScanMode : uint8_t { Code = 0, Interpolation = 1, Embedded = 2 };

// Nested string interpolations beyond this depth are read as string text, so that hostile input
// cannot exhaust the stack.
inline constexpr size_t kMaxInterpolationDepth = 64;

// The scanning state of one file. Offsets are into the whole file text.
struct PhpLexer {
  std::vector<PhpToken> tokens;
  std::string_view text;
  size_t pos = 0;
  size_t depth = 0;  // nested interpolation scans in progress

  explicit PhpLexer(std::string_view t) : text(t) {}
  void emit(size_t start, size_t end, PhpTokenKind kind) {
    if (start < end) tokens.push_back(PhpToken{start, end, kind});
  }
};

// Scans from lexer.pos while below limit (at most the text length).
void tokenize_php(PhpLexer& lexer, size_t limit, PhpScanMode mode);

// The tokens sorted by start, overlaps dropped and gaps filled with Text: every byte of the text
// lies in exactly one token.
std::vector<PhpToken> finish_tokens(PhpLexer&& lexer, size_t text_length);

// The region scanners of the two dialects; each leaves every token of the file in the lexer.
void split_php_regions(PhpLexer& lexer);
void split_blade_template(PhpLexer& lexer);

// Whether the path names a Blade template (".blade.php" in any ASCII case).
bool is_blade_path(std::string_view path);

// All tokens of a file (the dialect chosen by its path).
std::vector<PhpToken> tokenize_file(std::string_view path, std::string_view text);

// Byte classes shared by the tokenizer and the model, one table load per test: the scans ask
// them for nearly every byte. Blanks are 9 to 13 and space; identifiers take ASCII letters, "_",
// digits after the first byte, and every byte from 0x80.
namespace byte_class {
inline constexpr uint8_t kBlank = 1, kIdentStart = 2, kIdentByte = 4;
inline constexpr std::array<uint8_t, 256> kTable = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    t[c] = static_cast<uint8_t>(((c >= 9 && c <= 13) || c == ' ' ? kBlank : 0) | (letter ? kIdentStart : 0) |
                                (letter || digit ? kIdentByte : 0));
  }
  return t;
}();
}  // namespace byte_class
inline bool is_blank(unsigned char c) { return byte_class::kTable[c] & byte_class::kBlank; }
inline bool is_ident_start(unsigned char c) { return byte_class::kTable[c] & byte_class::kIdentStart; }
inline bool is_ident_byte(unsigned char c) { return byte_class::kTable[c] & byte_class::kIdentByte; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace uvo::php
