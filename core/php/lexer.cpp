/*
 * Cuts PHP source and Blade templates into byte-range tokens collected in one shared PhpLexer.
 * tokenize_file picks a splitter by path; the splitter emits markup as Text and, at a PHP region,
 * sets L.pos and calls tokenize_php, then resumes at L.pos or at a closing delimiter it found
 * beforehand. tokenize_php passes the longer constructs to scanners that emit ranges and move
 * L.pos past them. Strings and heredocs with interpolation re-enter it through nested_scan, with
 * L.depth bounding that recursion. finish_tokens runs last and turns the emitted list into a
 * tiling of the text.
 */
#include "core/php/lexer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace uvo::php {
namespace {

using K = PhpTokenKind;

// Byte at i, as unsigned.
inline unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

bool starts(std::string_view s, size_t i, size_t limit, std::string_view what) {
  // The length test comes first because compare() throws when i lies beyond the text; it also
  // keeps a match from reaching past limit.
  return i + what.size() <= limit && s.compare(i, what.size(), what) == 0;
}

// `lower` must already be lower case, since only the text's byte is folded, and only for ASCII
// letters.
bool starts_no_case(std::string_view s, size_t i, size_t limit, std::string_view lower) {
  if (i + lower.size() > limit) return false;
  for (size_t k = 0; k < lower.size(); ++k) {
    unsigned char c = at(s, i + k);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if (c != static_cast<unsigned char>(lower[k])) return false;
  }
  return true;
}

// First occurrence of needle in [from, limit), or limit.
size_t find_in(std::string_view s, size_t from, size_t limit, std::string_view needle) {
  if (from >= limit) return limit;
  // Cutting the text at limit means a needle that straddles limit is not found.
  auto r = s.substr(0, limit).find(needle, from);
  return r == std::string_view::npos ? limit : r;
}

// The operator table: three-byte entries before two-byte ones, so the longest wins.
constexpr std::string_view kOps3[] = {"<<=", ">>=", "**=", "...", "<=>", "===", "!==", "?\?=", "?->"};
constexpr std::string_view kOps2[] = {"->", "=>", "::", "==", "!=", "<>", "<=", ">=", "&&",
                                      "||", "??", "++", "--", "+=", "-=", "*=", "/=", ".=",
                                      "%=", "&=", "|=", "^=", "<<", ">>", "**"};

// Sets of byte pairs as bitmaps: the operators of two bytes, and the first two bytes of those of three.
using PairSet = std::array<uint64_t, 1024>;
template <size_t N>
constexpr PairSet pair_set(const std::string_view (&ops)[N]) {
  PairSet bits{};
  for (auto op : ops) {
    // The pair forms a 16-bit number: its upper 10 bits pick one of 1024 words, its lower 6 a bit
    // in that word. "->" is 0x2D3E = 11582, so word 180, bit 62.
    const unsigned v = static_cast<unsigned char>(op[0]) << 8 | static_cast<unsigned char>(op[1]);
    bits[v >> 6] |= uint64_t{1} << (v & 63);
  }
  return bits;
}
constexpr PairSet kPairs = pair_set(kOps2);
constexpr PairSet kTriplePrefixes = pair_set(kOps3);
inline bool pair_in(const PairSet& set, char a, char b) {
  const unsigned v = static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b);
  return (set[v >> 6] >> (v & 63)) & 1;
}

// Length of the operator at p, at least 1, so a byte that no table knows still becomes a token and
// the scan moves on. p must be below limit.
size_t operator_length(std::string_view s, size_t p, size_t limit) {
  // Most punctuation ("(", ";", ",") starts no operator of two or three bytes.
  switch (s[p]) {
    case '<': case '>': case '*': case '.': case '=': case '!': case '?': case '-': case ':':
    case '|': case '&': case '+': case '/': case '%': case '^':
      break;
    default:
      return 1;
  }
  // Byte tests, not compare(): a library call per entry cost more than the whole scan. The
  // pair sets answer most tokens without a scan at all.
  if (p + 3 <= limit && pair_in(kTriplePrefixes, s[p], s[p + 1]))
    for (auto op : kOps3)
      if (s[p] == op[0] && s[p + 1] == op[1] && s[p + 2] == op[2]) return 3;
  // This set holds exactly the two-byte operators, so a hit is already the match and needs no scan
  // of the table.
  if (p + 2 <= limit && pair_in(kPairs, s[p], s[p + 1])) return 2;
  return 1;
}

void emit_operator(PhpLexer& L, size_t limit) {
  size_t n = operator_length(L.text, L.pos, limit);
  L.emit(L.pos, L.pos + n, K::Punct);
  L.pos += n;
}

void scan_line_comment(PhpLexer& L, size_t limit, PhpScanMode mode) {
  const std::string_view s = L.text;
  size_t q = L.pos;
  while (q < limit) {
    char c = s[q];
    // The line end stays outside the comment and is read as whitespace by the next pass of the
    // main loop.
    if (c == '\n' || c == '\r') break;
    // In PHP code "?>" ends even a line comment. It is left unread so that tokenize_php meets it
    // and emits the CloseTag.
    if (c == '?' && mode == PhpScanMode::Code && q + 1 < limit && s[q + 1] == '>') break;
    ++q;
  }
  L.emit(L.pos, q, K::Comment);
  L.pos = q;
}

void scan_name(PhpLexer& L, size_t limit) {
  const std::string_view s = L.text;
  size_t q = L.pos;
  if (q < limit && s[q] == '\\') ++q;
  while (q < limit && is_ident_byte(at(s, q))) ++q;
  // A backslash joins the name only when an identifier follows. In "Foo\{A, B}" the name is "Foo"
  // and the backslash becomes a Punct of its own.
  while (q + 1 < limit && s[q] == '\\' && is_ident_start(at(s, q + 1))) {
    q += 2;
    while (q < limit && is_ident_byte(at(s, q))) ++q;
  }
  L.emit(L.pos, q, K::Name);
  L.pos = q;
}

void scan_number(PhpLexer& L, size_t limit) {
  const std::string_view s = L.text;
  size_t q = L.pos;
  while (q < limit) {
    unsigned char c = at(s, q);
    // Takes the exponent letter together with its sign, so "1e+5" stays one number. The digit
    // after the sign is required: in "1e+$x" the number ends before "+".
    if ((c == 'e' || c == 'E') && q + 2 < limit && (s[q + 1] == '+' || s[q + 1] == '-') &&
        is_digit(at(s, q + 2))) {
      q += 2;
    } else if (c < 0x80 && is_ident_byte(c)) {
      ++q;
    } else if (c == '.' && !(q + 1 < limit && s[q + 1] == '.')) {
      ++q;
    } else {
      break;
    }
  }
  L.emit(L.pos, q, K::Number);
  L.pos = q;
}

// Runs a nested scan from `from` to `limit`; answers where it stopped. Beyond the depth limit the
// caller reads the bytes as string text instead.
size_t nested_scan(PhpLexer& L, size_t from, size_t limit, PhpScanMode mode) {
  // Moves L.pos, so a caller that still needs its own start must have saved it, as scan_quoted and
  // scan_heredoc do. The depth goes back down after the scan and therefore counts only open
  // nestings.
  ++L.depth;
  L.pos = from;
  tokenize_php(L, limit, mode);
  --L.depth;
  return L.pos;
}

// One interpolation at `i` of a string body, or nothing.
std::optional<size_t> scan_interpolation(PhpLexer& L, size_t i, size_t limit, size_t& piece,
                                         bool& interpolated) {
  // `piece` is the start of string text not yet emitted. Each success emits the text before the
  // interpolation and moves `piece` behind it; nullopt leaves both `piece` and the token list
  // untouched.
  const std::string_view s = L.text;
  if (i + 1 >= limit) return std::nullopt;
  const char c = s[i];
  const bool nested_ok = L.depth < kMaxInterpolationDepth;
  if (c == '{' && s[i + 1] == '$' && nested_ok) {
    L.emit(piece, i, K::StringPart);
    interpolated = true;
    L.emit(i, i + 1, K::Punct);
    // The nested scan emits the closing "}" itself. For "a{$b}c" in double quotes the tokens are
    // the quote with a, "{", "$b", "}", then c with the quote.
    piece = nested_scan(L, i + 1, limit, PhpScanMode::Interpolation);
    return piece;
  }
  if (c != '$') return std::nullopt;
  if (s[i + 1] == '{' && nested_ok) {
    L.emit(piece, i, K::StringPart);
    interpolated = true;
    // The opener "${" is one token, so what follows it is scanned as a plain name or expression,
    // not as a variable.
    L.emit(i, i + 2, K::Punct);
    piece = nested_scan(L, i + 2, limit, PhpScanMode::Interpolation);
    return piece;
  }
  // A "$" with no identifier behind it, as in "$5", is literal text. At the depth limit the "{" of
  // "{$a}" is passed over, yet "$a" is still taken below, as a simple variable needs no recursion.
  if (!is_ident_start(at(s, i + 1))) return std::nullopt;
  L.emit(piece, i, K::StringPart);
  interpolated = true;
  size_t q = i + 2;
  while (q < limit && is_ident_byte(at(s, q))) ++q;
  L.emit(i, q, K::Variable);
  if (q < limit && s[q] == '[') {
    // The index must close within 200 bytes, on the same line and before any quote; otherwise "["
    // stays string text. The cap also keeps many unclosed brackets from each scanning far ahead.
    const size_t stop = std::min(q + 200, limit);
    size_t r = q + 1;
    while (r < stop && s[r] != '"' && s[r] != '\'' && s[r] != ']' && s[r] != '\n') ++r;
    if (r < stop && s[r] == ']' && nested_ok) {
      L.emit(q, q + 1, K::Punct);
      // The scan is limited to r, so it cannot consume the "]", which is emitted here instead.
      // "$a[0]" gives a Variable, "[", a Number and "]".
      nested_scan(L, q + 1, r, PhpScanMode::Embedded);
      L.emit(r, r + 1, K::Punct);
      q = r + 1;
    }
  } else {
    // Only one member access belongs to a simple interpolation: in "$a->b->c" the trailing "->c"
    // goes back to being string text.
    size_t arrow = 0;
    if (starts(s, q, limit, "->")) arrow = 2;
    else if (starts(s, q, limit, "?->")) arrow = 3;
    // Without an identifier behind the arrow, as in "$a-> ", the arrow is string text.
    if (arrow && q + arrow < limit && is_ident_start(at(s, q + arrow))) {
      L.emit(q, q + arrow, K::Punct);
      size_t n = q + arrow;
      while (n < limit && is_ident_byte(at(s, n))) ++n;
      L.emit(q + arrow, n, K::Name);
      q = n;
    }
  }
  piece = q;
  return q;
}

// Reads a string body from `from` up to the closing byte `quote` (none for heredocs, whose body
// ends at `limit`); answers the offset after the body (after the quote when one was found).
size_t scan_body(PhpLexer& L, size_t from, size_t limit, int quote, size_t& piece,
                 bool& interpolated) {
  const std::string_view s = L.text;
  size_t q = from;
  while (q < limit) {
    const char c = s[q];
    if (c == '\\') {
      // Skipping the escaped byte keeps an escaped quote from ending the body and an escaped "$"
      // from opening an interpolation.
      q += 2;
      continue;
    }
    if (quote >= 0 && c == static_cast<char>(quote)) return q + 1;
    if (c == '{' || c == '$') {
      if (auto next = scan_interpolation(L, q, limit, piece, interpolated)) {
        // Resuming behind the interpolation means quotes inside it, as in {$a["k"]}, do not end
        // the outer string.
        q = *next;
        continue;
      }
    }
    ++q;
  }
  // A backslash as the last byte pushes q one past limit, hence the clamp.
  return std::min(q, limit);
}

void scan_quoted(PhpLexer& L, size_t limit) {
  const size_t start = L.pos;
  size_t piece = start;
  bool interpolated = false;
  // The quote goes through unsigned char so that it is never negative, since a negative value
  // means there is no closing quote.
  const size_t end = scan_body(L, start + 1, limit, static_cast<unsigned char>(L.text[start]), piece,
                               interpolated);
  // With no interpolation the literal is one String, quotes included. An unterminated one runs to
  // limit.
  if (interpolated) {
    L.emit(piece, end, K::StringPart);
  } else {
    L.emit(start, end, K::String);
  }
  L.pos = end;
}

// A heredoc or nowdoc at "<<<"; false when the bytes start none.
bool scan_heredoc(PhpLexer& L, size_t limit) {
  const std::string_view s = L.text;
  const size_t start = L.pos;
  size_t q = start + 3;
  while (q < limit && (s[q] == ' ' || s[q] == '\t')) ++q;
  char quote = 0;
  if (q < limit && (s[q] == '"' || s[q] == '\'')) quote = s[q++];
  // Up to the last of these checks nothing is emitted and L.pos stays put, so after false the
  // caller can read the same bytes as operators.
  if (!(q < limit && is_ident_start(at(s, q)))) return false;
  const size_t label_start = q;
  while (q < limit && is_ident_byte(at(s, q))) ++q;
  const std::string_view label = s.substr(label_start, q - label_start);
  if (quote) {
    if (!(q < limit && s[q] == quote)) return false;
    ++q;
  }
  if (!(q < limit && (s[q] == '\n' || s[q] == '\r'))) return false;
  q += (s[q] == '\r' && q + 1 < limit && s[q + 1] == '\n') ? 2 : 1;
  const size_t body = q;
  // Without a closing label the literal runs to limit.
  size_t close = limit, end = limit;
  size_t line = body;
  while (line < limit) {
    size_t k = line;
    while (k < limit && (s[k] == ' ' || s[k] == '\t')) ++k;
    // The closing label may be indented and must not run on into a longer identifier: for label
    // EOT, "  EOT;" closes but "EOTX" does not. The first body line is tested too, so an empty
    // body works.
    if (starts(s, k, limit, label) && (k + label.size() >= limit || !is_ident_byte(at(s, k + label.size())))) {
      close = k;
      end = k + label.size();
      break;
    }
    const size_t nl = find_in(s, k, limit, "\n");
    if (nl >= limit) break;
    line = nl + 1;
  }
  // A single-quoted label marks a nowdoc, whose body is never searched for interpolation.
  if (quote == '\'') {
    L.emit(start, end, K::String);
  } else {
    // Starting at `start` puts the "<<<" line into the first piece, and the last piece runs to
    // `end` to include the closing label.
    size_t piece = start;
    bool interpolated = false;
    // Limiting the body to `close` keeps an unclosed "{$" from reading past the closing label.
    scan_body(L, body, close, -1, piece, interpolated);
    if (interpolated) {
      L.emit(piece, end, K::StringPart);
    } else {
      L.emit(start, end, K::String);
    }
  }
  L.pos = end;
  return true;
}

// Whether the name just emitted follows "->", "?->" or "::": a member named like a keyword.
bool after_member_access(const PhpLexer& L) {
  // Starts at the token before the last one, which is the name itself. At least one token must
  // exist, or size() - 1 would wrap.
  for (size_t i = L.tokens.size() - 1; i-- > 0;) {
    const PhpToken& t = L.tokens[i];
    if (t.kind == K::Whitespace || t.kind == K::Comment || t.kind == K::DocComment) continue;
    const std::string_view text = L.text.substr(t.start, t.end - t.start);
    return t.kind == K::Punct && (text == "->" || text == "?->" || text == "::");
  }
  return false;
}

}  // namespace

// Each pass reads one construct at L.pos and moves L.pos past it. The order of the tests matters:
// comments, "?>", heredocs and numbers such as ".5" begin with bytes that emit_operator would
// otherwise take.
[[gnu::flatten]] void tokenize_php(PhpLexer& L, size_t limit, PhpScanMode mode) {
  const std::string_view s = L.text;
  limit = std::min(limit, s.size());
  // Counts braces opened inside this scan, so that an interpolation ends only at its own "}". In
  // "{$a->{$b}}" the caller took the first "{", the inner pair raises and lowers the count, and
  // the last "}" finds 0 and returns.
  size_t braces = 0;
  // After "__halt_compiler" PHP reads three more tokens ("(", ")", ";" or a close tag); every
  // byte after them is data (an archive appended to the script, say), never code.
  bool halting = false;
  // `to_read` is how many significant tokens are still due, `counted` the index of the first token
  // not yet looked at.
  size_t to_read = 0, counted = 0;
  // Counts the tokens added since the last call, ignoring blanks and comments. Once none are due,
  // the rest of the text becomes one Text token and L.pos jumps to the end; until then it answers
  // false.
  auto halted = [&] {
    for (; counted < L.tokens.size() && to_read > 0; ++counted) {
      const K k = L.tokens[counted].kind;
      if (k != K::Whitespace && k != K::Comment && k != K::DocComment) --to_read;
    }
    if (to_read > 0) return false;
    L.emit(L.pos, s.size(), K::Text);
    L.pos = s.size();
    return true;
  };
  while (L.pos < limit) {
    // Tested before the next byte is read, so in "__halt_compiler();DATA" the D is never scanned
    // as code.
    if (halting && halted()) return;
    const size_t p = L.pos;
    const unsigned char c = at(s, p);
    const bool has_next = p + 1 < limit;
    const unsigned char next = has_next ? at(s, p + 1) : 0;
    // Names and variables, the commonest tokens after blanks, are tested next: no branch after
    // them takes their first bytes.
    if (is_blank(c)) {
      size_t q = p + 1;
      while (q < limit && is_blank(at(s, q))) ++q;
      L.emit(p, q, K::Whitespace);
      L.pos = q;
    } else if (is_ident_start(c) || (c == '\\' && has_next && is_ident_start(next))) {
      scan_name(L, limit);
      // The name is exactly 15 bytes long, so the cheap length test spares most names the
      // comparison. Names inside interpolations or embedded code do not halt, nor does a member as
      // in "$x->__halt_compiler".
      if (mode == PhpScanMode::Code && L.depth == 0 && L.pos - p == 15 &&
          starts_no_case(s, p, L.pos, "__halt_compiler") && !after_member_access(L)) {
        halting = true;
        to_read = 3;
        // Counting starts behind the name token, which scan_name has already emitted.
        counted = L.tokens.size();
      }
    } else if (c == '$' && has_next && is_ident_start(next)) {
      size_t q = p + 2;
      while (q < limit && is_ident_byte(at(s, q))) ++q;
      L.emit(p, q, K::Variable);
      L.pos = q;
    } else if (c == '\'') {
      size_t q = p + 1;
      while (q < limit) {
        if (s[q] == '\\') {
          // The skip can pass limit when the text ends in a backslash; the clamp after the loop
          // corrects that.
          q += 2;
        } else if (s[q++] == '\'') {
          break;
        }
      }
      q = std::min(q, limit);
      L.emit(p, q, K::String);
      L.pos = q;
    } else if (c == '"' || c == '`') {
      scan_quoted(L, limit);
    } else if (c == '#') {
      // "#[" opens a PHP attribute, so its contents are scanned as code instead of being lost in a
      // comment.
      if (next == '[') {
        L.emit(p, p + 2, K::Punct);
        L.pos = p + 2;
      } else {
        scan_line_comment(L, limit, mode);
      }
    } else if (c == '/' && next == '*' && has_next) {
      const size_t close = find_in(s, p + 2, limit, "*/");
      const size_t end = close < limit ? close + 2 : limit;
      const bool doc = p + 3 < limit && s[p + 2] == '*' && is_blank(at(s, p + 3)) && p + 3 < end;
      L.emit(p, end, doc ? K::DocComment : K::Comment);
      L.pos = end;
    } else if (c == '/' && next == '/' && has_next) {
      scan_line_comment(L, limit, mode);
    } else if (c == '<' && starts(s, p, s.size(), "<<<") && scan_heredoc(L, limit)) {
      // consumed by scan_heredoc
    } else if (c == '?' && mode == PhpScanMode::Code && next == '>' && has_next) {
      size_t end = p + 2;
      // PHP swallows one line end directly after "?>", so it belongs to the tag and not to the
      // markup that follows.
      if (end < limit && s[end] == '\n') {
        end += 1;
      } else if (end + 1 < limit && s[end] == '\r' && s[end + 1] == '\n') {
        end += 2;
      }
      L.emit(p, end, K::CloseTag);
      L.pos = end;
      if (halting) {
        // A close tag ends the countdown at once, however many tokens were due. The rest becomes
        // Text and L.pos reaches the end, so the region splitter finds no further open tags in the
        // data.
        to_read = 0;
        halted();
      }
      return;
    } else if (is_digit(c) || (c == '.' && has_next && is_digit(next))) {
      scan_number(L, limit);
    } else if (c == '{') {
      L.emit(p, p + 1, K::Punct);
      L.pos = p + 1;
      ++braces;
    } else if (c == '}') {
      L.emit(p, p + 1, K::Punct);
      L.pos = p + 1;
      if (mode == PhpScanMode::Interpolation && braces == 0) return;
      // A stray "}" in code leaves the count at 0 instead of wrapping it.
      if (braces > 0) --braces;
    } else {
      emit_operator(L, limit);
    }
  }
  if (halting) halted();
}

std::vector<PhpToken> finish_tokens(PhpLexer&& L, size_t text_length) {
  std::vector<PhpToken> in = std::move(L.tokens);
  // The scanners emit in order and leave no gaps as a rule; then the list is already final.
  bool tiled = in.empty() ? text_length == 0 : in.front().start == 0 && in.back().end == text_length;
  // One gap or overlap between neighbours is enough to need the slower rebuild below.
  for (size_t i = 1; i < in.size() && tiled; ++i)
    if (in[i].start != in[i - 1].end) tiled = false;
  if (tiled) return in;
  // Sorting is skipped for a list already in order. The sort is stable, so of two tokens with the
  // same start the one emitted first comes first and is kept.
  if (!std::is_sorted(in.begin(), in.end(),
                      [](const PhpToken& a, const PhpToken& b) { return a.start < b.start; }))
    std::stable_sort(in.begin(), in.end(),
                     [](const PhpToken& a, const PhpToken& b) { return a.start < b.start; });
  std::vector<PhpToken> out;
  out.reserve(in.size() + in.size() / 8 + 1);
  uint64_t covered = 0;
  for (const auto& t : in) {
    // An overlapping token is dropped whole, not trimmed. [0,5), [3,8), [10,12) becomes [0,5),
    // Text [5,10), [10,12).
    if (t.start < covered) continue;
    if (covered < t.start) out.push_back(PhpToken{covered, t.start, K::Text});
    out.push_back(t);
    covered = t.end;
  }
  if (covered < text_length) out.push_back(PhpToken{covered, text_length, K::Text});
  return out;
}

void split_php_regions(PhpLexer& L) {
  const std::string_view s = L.text;
  const size_t n = s.size();
  // `cursor` is where the search goes on, `markup` the first byte not yet emitted. A "<" that
  // opens nothing moves only `cursor`, so the markup around it stays one token.
  size_t cursor = 0, markup = 0;
  while (cursor < n) {
    const size_t lt = s.find('<', cursor);
    if (lt == std::string_view::npos) break;
    size_t tag = 0;
    if (lt + 1 < n && s[lt + 1] == '?') {
      // "<?php" counts only before a blank, a NUL or the end of the text, so neither "<?phpx" nor
      // "<?xml" opens a region.
      if (starts_no_case(s, lt + 2, n, "php") &&
          (lt + 5 == n || is_blank(at(s, lt + 5)) || s[lt + 5] == '\0')) {
        tag = 5;
      } else if (lt + 2 < n && is_blank(at(s, lt + 2))) {
        tag = 2;
      } else if (lt + 2 < n && s[lt + 2] == '=') {
        tag = 3;
      }
    }
    if (!tag) {
      cursor = lt + 1;
      continue;
    }
    L.emit(markup, lt, K::Text);
    L.emit(lt, lt + tag, K::OpenTag);
    L.pos = lt + tag;
    tokenize_php(L, n, PhpScanMode::Code);
    // tokenize_php stops behind "?>" or at the end of the text, and markup resumes there.
    cursor = markup = L.pos;
  }
  L.emit(markup, n, K::Text);
}

namespace {

// The closing ")" of Blade directive arguments opened at `open`, skipping quoted texts; n when the
// text ends first.
// The ")" that closes the "(" at `open`, or the text's size when none does. `known` holds the
// closing position of every "(" an earlier scan of this text met outside a string: a scan that
// meets one again is in the same state there, so it jumps over the group, and a group known to
// stay open leaves this one open too. Without it, directives whose "(" never closes would each
// scan to the end of the text.
size_t blade_arguments_end(std::string_view s, size_t open, std::unordered_map<size_t, size_t>& known) {
  const size_t n = s.size();
  // Offsets of the "(" still open, innermost last. In "@a(f(1))" offsets 2 and 4 are pushed; the
  // ")" at 6 closes 4, and the one at 7 closes 2 and is the answer.
  std::vector<size_t> opens;
  auto unclosed = [&] {
    for (size_t o : opens) known[o] = n;
    return n;
  };
  size_t i = open;
  while (i < n) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      // Parentheses inside quotes do not count. An unclosed quote runs to the end of the text and
      // leaves the open groups unclosed.
      ++i;
      while (i < n && s[i] != c) i += (s[i] == '\\') ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '(') {
      if (auto it = known.find(i); it != known.end()) {
        if (it->second >= n) return unclosed();
        // An empty stack means this is the "(" asked about, so its recorded end is the answer;
        // otherwise it is an inner group to jump over.
        if (opens.empty()) return it->second;
        i = it->second + 1;
        continue;
      }
      opens.push_back(i);
    } else if (c == ')' && !opens.empty()) {
      known[opens.back()] = i;
      opens.pop_back();
      if (opens.empty()) return i;
    }
    ++i;
  }
  return unclosed();
}

bool is_component_byte(unsigned char c) { return is_ident_byte(c) || c == '-' || c == '.' || c == ':'; }

}  // namespace

void split_blade_template(PhpLexer& L) {
  const std::string_view s = L.text;
  const size_t n = s.size();
  size_t cursor = 0, markup = 0;
  // True between the name of an opening component tag and the next ">" this loop meets; only then
  // is ":name=" read as a bound attribute holding PHP.
  bool in_component = false;
  std::unordered_map<size_t, size_t> argument_ends;
  // Emits the markup before a construct at `at_`.
  auto flush = [&](size_t upto) { L.emit(markup, upto, K::Text); };
  while (cursor < n) {
    const char c = s[cursor];
    if (c == '{') {
      // Must be tested before "{{", which would match the same bytes and scan the comment as PHP.
      if (starts(s, cursor, n, "{{--")) {
        const size_t close = find_in(s, cursor + 4, n, "--}}");
        const size_t end = close < n ? close + 4 : n;
        flush(cursor);
        L.emit(cursor, end, K::Comment);
        cursor = markup = end;
      } else if (starts(s, cursor, n, "{{") || starts(s, cursor, n, "{!!")) {
        const bool raw = s[cursor + 1] == '!';
        const size_t open_len = raw ? 3 : 2;
        const size_t close = find_in(s, cursor + open_len, n, raw ? "!!}" : "}}");
        flush(cursor);
        L.emit(cursor, cursor + open_len, K::Punct);
        L.pos = cursor + open_len;
        // The closing delimiter is located first and serves as the limit, so the PHP scan cannot
        // run into the markup behind it. With no delimiter, close is n and the closing Punct is
        // empty and dropped.
        tokenize_php(L, close, PhpScanMode::Embedded);
        const size_t end = std::min(close + (raw ? 3 : 2), n);
        L.emit(close, end, K::Punct);
        cursor = markup = end;
      } else {
        ++cursor;
      }
    } else if (c == '@') {
      if (starts(s, cursor, n, "@{{")) {
        const size_t close = find_in(s, cursor + 3, n, "}}");
        // An escaped echo stays markup: `cursor` jumps over it while `markup` stays, so it joins
        // the surrounding Text.
        cursor = close < n ? close + 2 : n;
      } else if (starts(s, cursor, n, "@@")) {
        cursor += 2;
      } else if (cursor + 1 < n && is_ident_start(at(s, cursor + 1)) &&
                 (cursor == 0 || !is_ident_byte(at(s, cursor - 1)))) {
        size_t name_end = cursor + 1;
        while (name_end < n && is_ident_byte(at(s, name_end))) ++name_end;
        const std::string_view name = s.substr(cursor + 1, name_end - cursor - 1);
        flush(cursor);
        L.emit(cursor, name_end, K::Directive);
        markup = name_end;
        size_t k = name_end;
        while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
        const bool paren = k < n && s[k] == '(';
        // "@php" alone opens a block that runs to "@endphp", while "@php(...)" takes the argument
        // path below. The cursor stops on "@endphp", which the next pass then reads.
        if (name == "php" && !paren) {
          const size_t end = find_in(s, name_end, n, "@endphp");
          L.pos = name_end;
          tokenize_php(L, end, PhpScanMode::Embedded);
          cursor = markup = end;
        } else if (name == "verbatim") {
          const size_t end = find_in(s, name_end, n, "@endverbatim");
          // Nothing in a verbatim block is scanned, so echoes and directives inside it remain
          // Text.
          L.emit(name_end, end, K::Text);
          cursor = markup = end;
        } else if (paren) {
          const size_t close = blade_arguments_end(s, k, argument_ends);
          if (close < n) {
            L.emit(name_end, k, K::Text);
            L.emit(k, k + 1, K::Punct);
            L.pos = k + 1;
            tokenize_php(L, close, PhpScanMode::Embedded);
            L.emit(close, close + 1, K::Punct);
            cursor = markup = close + 1;
          } else {
            // When the "(" never closes, only the directive name is taken and scanning goes on
            // right behind it, so later constructs are still found.
            cursor = name_end;
          }
        } else {
          cursor = name_end;
        }
      } else {
        ++cursor;
      }
    } else if (c == '<') {
      const bool closing = cursor + 1 < n && s[cursor + 1] == '/';
      const size_t name_start = cursor + (closing ? 2 : 1);
      if (starts_no_case(s, cursor, n, "<?php") || starts(s, cursor, n, "<?=")) {
        // The tests above leave two openers; the third byte tells "<?=" (3 bytes) from "<?php"
        // (5).
        const size_t tag = s[cursor + 2] == '=' ? 3 : 5;
        flush(cursor);
        L.emit(cursor, cursor + tag, K::OpenTag);
        L.pos = cursor + tag;
        tokenize_php(L, n, PhpScanMode::Code);
        cursor = markup = L.pos;
      } else if (starts(s, name_start, n, "x-") || starts(s, name_start, n, "livewire:")) {
        size_t name_end = name_start;
        while (name_end < n && is_component_byte(at(s, name_end))) ++name_end;
        flush(cursor);
        L.emit(cursor, name_start, K::Punct);
        L.emit(name_start, name_end, K::ComponentTag);
        cursor = markup = name_end;
        // A closing tag carries no attributes, so it also clears the flag.
        in_component = !closing;
      } else {
        ++cursor;
      }
    } else if (c == '>') {
      in_component = false;
      ++cursor;
    } else if (c == ':' && in_component && cursor > 0 && is_blank(at(s, cursor - 1))) {
      size_t name_end = cursor + 1;
      while (name_end < n && (is_ident_byte(at(s, name_end)) || s[name_end] == '-' || s[name_end] == '.'))
        ++name_end;
      if (name_end > cursor + 1 && name_end + 1 < n && s[name_end] == '=' &&
          (s[name_end + 1] == '"' || s[name_end + 1] == '\'')) {
        const size_t value = name_end + 2;
        // The value ends at the same quote byte that opened it; find() answers npos without one,
        // and min() turns that into n.
        const size_t close = std::min(s.find(s[name_end + 1], value), n);
        flush(value);
        L.pos = value;
        tokenize_php(L, close, PhpScanMode::Embedded);
        // Resuming at the closing quote skips the value, so the ">" in :a="$b->c" does not end the
        // component tag.
        cursor = markup = close;
      } else {
        ++cursor;
      }
    } else {
      ++cursor;
    }
  }
  L.emit(markup, n, K::Text);
}

bool is_blade_path(std::string_view path) {
  constexpr std::string_view suffix = ".blade.php";
  // The size test must come first, since the subtraction below would wrap for a shorter path.
  return path.size() >= suffix.size() &&
         starts_no_case(path, path.size() - suffix.size(), path.size(), suffix);
}

// The lexer only views `text`, and the tokens hold offsets, so the result stays valid after the
// text is gone but needs the same text to be read back.
std::vector<PhpToken> tokenize_file(std::string_view path, std::string_view text) {
  PhpLexer lexer(text);
  // Code has about one token per three or four bytes; reserving once spares the copies of growth.
  lexer.tokens.reserve(text.size() / 3 + 16);
  if (is_blade_path(path)) {
    split_blade_template(lexer);
  } else {
    split_php_regions(lexer);
  }
  return finish_tokens(std::move(lexer), text.size());
}

}  // namespace uvo::php
