/*
 * Compiles a glob pattern into flat token lists and matches candidates against them. Glob::compile
 * lets GlobCompiler parse the text into a tree, expands braces and whole "**" components into
 * separate lists, and has shape pick a plain string comparison for the simple ones. Glob::matches
 * tries the alternatives in turn and falls back to match_general for the rest. Character classes
 * live in the Glob itself and tokens refer to them by index, so expanded copies share one class.
 */
#include "core/glob/glob.hpp"

#include <memory>

namespace uvo {

namespace {

constexpr size_t kMaxAlternatives = 4096;

// One code point and its length in bytes; a byte that starts no valid sequence stands for itself
// above the Unicode range, so that it only ever equals the same byte of a pattern.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0x110000 + b0, 1};
  char32_t cp = len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0x110000 + b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms and surrogates are refused. The bytes E0 80 AF would otherwise add up to 0x2F
  // and pass for "/".
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF)) return {0x110000 + b0, 1};
  return {cp, len};
}

// The inverse of decode: values from 0x110000 up turn back into the single byte they stand for, so
// a literal holds the same bytes as the pattern.
void append_glob_char(std::string& out, char32_t cp) {
  if (cp >= 0x110000) {
    out.push_back(static_cast<char>(cp - 0x110000));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Parses by recursive descent with one shared cursor, i, into p. It borrows both the pattern text
// and the Glob, so it must not outlive either. parse_seq has to run before expand, which works on
// the tree it returns.
struct GlobCompiler {
  using Token = Glob::Token;
  struct Node;
  using Seq = std::vector<Node>;
  struct Node {
    enum class Kind { Token, AnyDirs, Alt } kind;
    Token token{};
    std::vector<Seq> alts;
  };

  std::string_view p;
  GlobOptions opt;
  Glob& glob;
  size_t i = 0;

  // Reads up to the end of the pattern or, inside braces, up to the "," or "}" that ends the
  // current alternative. That character is left for the caller to consume, which is how the caller
  // tells another alternative from the end of the group. At depth 0 both characters are ordinary.
  std::expected<Seq, std::string> parse_seq(int depth) {
    Seq seq;
    while (i < p.size()) {
      char c = p[i];
      if (opt.alternatives && depth > 0 && (c == ',' || c == '}')) return seq;
      if (c == '*') {
        size_t start = i;
        while (i < p.size() && p[i] == '*') ++i;
        // Two or more stars count as "**" only when they fill a whole component. In "a**b" they
        // are an ordinary star, which stops at "/" if literal_separator is set.
        bool whole = i - start >= 2 && at_component_start(start) && at_component_end(i, depth);
        if (whole && i < p.size() && p[i] == '/') {
          ++i;
          seq.push_back(Node{Node::Kind::AnyDirs});
        } else {
          // Adjacent stars are one star; a whole "**" at the end spans components.
          seq.push_back(token(Token{Token::Kind::Star, whole || !opt.literal_separator}));
        }
        continue;
      }
      if (c == '?') {
        ++i;
        seq.push_back(token(Token{Token::Kind::One, !opt.literal_separator}));
        continue;
      }
      if (c == '[') {
        auto cls = parse_class();
        if (!cls) return std::unexpected(cls.error());
        seq.push_back(token(*cls));
        continue;
      }
      if (opt.alternatives && c == '{') {
        // Both parse_seq and expand recurse once per nested group, so this bounds the stack. Eight
        // levels are accepted and a ninth is an error.
        if (depth >= 8) return std::unexpected(std::string("alternate groups nested too deeply"));
        ++i;
        Node alt{Node::Kind::Alt};
        for (;;) {
          auto inner = parse_seq(depth + 1);
          if (!inner) return inner;
          alt.alts.push_back(std::move(*inner));
          if (i >= p.size())
            return std::unexpected(std::string("unclosed alternate group; missing '}'"));
          if (p[i++] == '}') break;
        }
        seq.push_back(std::move(alt));
        continue;
      }
      auto ch = literal_char();
      if (!ch) return std::unexpected(ch.error());
      seq.push_back(token(Token{Token::Kind::Char, false, *ch}));
    }
    if (depth > 0) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
    return seq;
  }

  bool at_component_start(size_t pos) const {
    if (pos == 0) return true;
    char before = p[pos - 1];
    return before == '/' || (opt.alternatives && (before == '{' || before == ','));
  }
  bool at_component_end(size_t pos, int depth) const {
    if (pos == p.size()) return true;
    char after = p[pos];
    return after == '/' || (opt.alternatives && depth > 0 && (after == '}' || after == ','));
  }

  // Needs i < p.size() on entry. With backslash_escape the character after the backslash loses its
  // special meaning, inside classes as well.
  std::expected<char32_t, std::string> literal_char() {
    if (opt.backslash_escape && p[i] == '\\') {
      if (i + 1 >= p.size()) return std::unexpected(std::string("dangling '\\'"));
      ++i;
    }
    auto [cp, len] = decode(p, i);
    i += len;
    return cp;
  }

  // Starts at "[" and leaves i after the closing "]". The class is stored in the Glob and the
  // token carries only its index.
  std::expected<Token, std::string> parse_class() {
    size_t open = i++;
    Glob::Class cls;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      cls.negated = true;
      ++i;
    }
    bool first = true;
    for (;;) {
      if (i >= p.size()) {
        i = open;
        return std::unexpected(std::string("unclosed character class; missing ']'"));
      }
      // A "]" in first place, also after "!" or "^", is a member and does not close the class, so
      // "[]a]" matches "]" or "a".
      if (p[i] == ']' && !first) {
        ++i;
        break;
      }
      first = false;
      auto lo = literal_char();
      if (!lo) return std::unexpected(lo.error());
      char32_t hi = *lo;
      // A "-" right before the closing "]" is literal: "[a-]" matches "a" or "-".
      if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
        ++i;
        auto h = literal_char();
        if (!h) return std::unexpected(h.error());
        hi = *h;
        if (hi < *lo)
          return std::unexpected(std::string("invalid range; '") + char_text(*lo) + "' > '" +
                                 char_text(hi) + "'");
      }
      cls.ranges.emplace_back(*lo, hi);
    }
    glob.classes_.push_back(std::move(cls));
    return Token{Token::Kind::Class, !opt.literal_separator, 0,
                 static_cast<uint32_t>(glob.classes_.size() - 1)};
  }

  static std::string char_text(char32_t cp) {
    std::string s;
    append_glob_char(s, cp);
    return s;
  }

  static Node token(Token t) { return Node{Node::Kind::Token, t, {}}; }

  // Every flat token list the sequence stands for.
  std::expected<std::vector<std::vector<Token>>, std::string> expand(const Seq& seq) {
    // Starts with one empty list, not with none, so an empty sequence expands to one alternative
    // that matches the empty text. "{,x}" relies on this.
    std::vector<std::vector<Token>> out(1);
    for (const Node& node : seq) {
      if (node.kind == Node::Kind::Token) {
        for (auto& list : out) list.push_back(node.token);
      } else if (node.kind == Node::Kind::AnyDirs) {
        // Zero components, or any run ending in "/".
        size_t n = out.size();
        // The list as it stands covers zero components, and a copy with a crossing star and "/"
        // covers the others. n is fixed beforehand because the loop appends to out.
        for (size_t k = 0; k < n; ++k) {
          auto longer = out[k];
          longer.push_back(Token{Token::Kind::Star, true});
          longer.push_back(Token{Token::Kind::Char, false, U'/'});
          out.push_back(std::move(longer));
        }
      } else {
        // Every list so far is combined with every expansion of each alternative: "{a,b}{c,d}"
        // gives ac, bc, ad and bd.
        std::vector<std::vector<Token>> next;
        for (const Seq& alt : node.alts) {
          auto tails = expand(alt);
          if (!tails) return tails;
          for (const auto& head : out) {
            for (const auto& tail : *tails) {
              auto joined = head;
              joined.insert(joined.end(), tail.begin(), tail.end());
              next.push_back(std::move(joined));
            }
          }
          if (next.size() > kMaxAlternatives) break;
        }
        out = std::move(next);
      }
      if (out.size() > kMaxAlternatives)
        return std::unexpected(std::string("too many alternatives"));
    }
    return out;
  }
};

namespace {

Glob::Alternative shape(std::vector<Glob::Token> tokens) {
  using Kind = Glob::Token::Kind;
  Glob::Alternative alt;
  size_t stars = 0, others = 0;
  for (const auto& t : tokens) {
    if (t.kind == Kind::Star)
      ++stars;
    else if (t.kind != Kind::Char)
      ++others;
  }
  if (others == 0 && stars <= 1) {
    bool leading = !tokens.empty() && tokens.front().kind == Kind::Star;
    bool trailing = !tokens.empty() && tokens.back().kind == Kind::Star;
    if (stars == 0 || leading || trailing) {
      for (const auto& t : tokens)
        if (t.kind == Kind::Char) append_glob_char(alt.literal, t.ch);
      alt.shape = stars == 0 ? Glob::Shape::Exact
                  : leading  ? Glob::Shape::Suffix
                             : Glob::Shape::Prefix;
      if (stars) alt.star_crosses = (leading ? tokens.front() : tokens.back()).cross;
    }
  }
  // Moved last, because the star's flag is read from the tokens above.
  alt.tokens = std::move(tokens);
  return alt;
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern, GlobOptions options) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  GlobCompiler compiler{pattern, options, glob};
  auto seq = compiler.parse_seq(0);
  if (!seq) return std::unexpected(seq.error());
  auto lists = compiler.expand(*seq);
  if (!lists) return std::unexpected(lists.error());
  for (auto& list : *lists) glob.alternatives_.push_back(shape(std::move(list)));
  return glob;
}

bool Glob::class_matches(const Token& token, char32_t c) const {
  // Tested before negation, so that "[!a]" does not match "/" unless the token may cross it.
  if (c == U'/' && !token.cross) return false;
  const Class& cls = classes_[token.cls];
  bool in = false;
  for (auto [lo, hi] : cls.ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != cls.negated;
}

// A set of positions in the token list, advanced one character at a time.
bool Glob::match_general(const Alternative& alt, std::string_view s) const {
  const auto& tokens = alt.tokens;
  size_t m = tokens.size();
  std::vector<uint8_t> cur(m + 1, 0), next(m + 1, 0);
  // A star may match nothing, so reaching it also reaches the position after it. Going upwards
  // lets one pass carry through several adjacent stars.
  auto close = [&](std::vector<uint8_t>& set) {
    for (size_t k = 0; k < m; ++k)
      if (set[k] && tokens[k].kind == Token::Kind::Star) set[k + 1] = 1;
  };
  cur[0] = 1;
  close(cur);
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = decode(s, i);
    i += len;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t k = 0; k < m; ++k) {
      if (!cur[k]) continue;
      const Token& t = tokens[k];
      switch (t.kind) {
        case Token::Kind::Star:
          // A star keeps its own position after taking a character, whereas the other tokens move
          // on by one.
          if (t.cross || c != U'/') next[k] = any = 1;
          break;
        case Token::Kind::Char:
          if (t.ch == c) next[k + 1] = any = 1;
          break;
        case Token::Kind::One:
          if (t.cross || c != U'/') next[k + 1] = any = 1;
          break;
        case Token::Kind::Class:
          if (class_matches(t, c)) next[k + 1] = any = 1;
          break;
      }
    }
    // With no position left, no further text can lead to a match.
    if (!any) return false;
    close(next);
    std::swap(cur, next);
  }
  // The whole text must be matched, not just a part of it.
  return cur[m] != 0;
}

bool Glob::matches(std::string_view s) const {
  for (const auto& alt : alternatives_) {
    const std::string& lit = alt.literal;
    switch (alt.shape) {
      case Shape::Exact:
        if (s == lit) return true;
        break;
      case Shape::Suffix:
        // The part before the literal is what the star has to cover. If the star may not cross
        // "/", ".log" fits "a.log" but not "dir/a.log", where that part is "dir/a".
        if (s.size() >= lit.size() && s.ends_with(lit) &&
            (alt.star_crosses || s.substr(0, s.size() - lit.size()).find('/') == s.npos))
          return true;
        break;
      case Shape::Prefix:
        if (s.size() >= lit.size() && s.starts_with(lit) &&
            (alt.star_crosses || s.substr(lit.size()).find('/') == s.npos))
          return true;
        break;
      case Shape::General:
        if (match_general(alt, s)) return true;
        break;
    }
  }
  return false;
}

bool GlobSet::matches(std::string_view candidate) const {
  for (const auto& g : globs_)
    if (g.matches(candidate)) return true;
  return false;
}

GlobSet build_glob_set(const std::vector<std::string>& patterns) {
  std::vector<Glob> globs;
  globs.reserve(patterns.size());
  // The error text is dropped, so the set can be smaller than the list and an index into globs()
  // need not match one into patterns.
  for (const auto& p : patterns) {
    auto g = Glob::compile(p);
    if (g) globs.push_back(std::move(*g));
  }
  return GlobSet(std::move(globs));
}

}  // namespace uvo
