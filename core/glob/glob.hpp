#pragma once
// Glob patterns compiled to a small matcher of our own (no regular expressions).
//
// Syntax: "*" any run of characters, "?" one character, "[...]" a class ("!" or "^" negates,
// "a-z" ranges, "]" first is literal), "{a,b}" alternatives (nesting allowed), "**" any number
// of path components where it stands as a whole component. What "*", "?" and classes do with
// "/" and what "\" means are options: the project patterns let them cross "/" and keep "\"
// literal; git's ignore patterns stop at "/" and use "\" as an escape.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace uvo {

struct GlobOptions {
  bool literal_separator = false;  // "*", "?" and classes never match "/"
  bool backslash_escape = false;   // "\x" stands for the literal x
  bool alternatives = true;        // "{a,b}" are alternatives (git's patterns have none)
};

// The options of the project filters, the analysis file lists and the convention sets.
inline constexpr GlobOptions kProjectGlobOptions{};

class Glob {
 public:
  // The error text names what is wrong ("unclosed character class; missing ']'").
  static std::expected<Glob, std::string> compile(std::string_view pattern,
                                                  GlobOptions options = kProjectGlobOptions);

  bool matches(std::string_view candidate) const;
  const std::string& pattern() const { return pattern_; }

  // One step of a compiled alternative: a character, any character, a class, or a star.
  struct Token {
    enum class Kind : uint8_t { Char, One, Star, Class };
    Kind kind;
    bool cross = false;  // Star, One, Class: may match "/"
    char32_t ch = 0;     // Char
    uint32_t cls = 0;    // Class: index into classes_
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  // Shapes that need no automaton.
  enum class Shape : uint8_t { General, Exact, Suffix, Prefix };
  struct Alternative {
    std::vector<Token> tokens;
    Shape shape = Shape::General;
    bool star_crosses = true;  // Suffix/Prefix: whether the star may span "/"
    std::string literal;       // Exact/Suffix/Prefix: the fixed bytes
  };

 private:
  bool match_general(const Alternative& alt, std::string_view candidate) const;
  bool class_matches(const Token& token, char32_t c) const;

  std::string pattern_;
  // Braces and "**" components expand into alternatives, each a flat token list.
  std::vector<Alternative> alternatives_;
  std::vector<Class> classes_;
  friend struct GlobCompiler;
};

// A set of globs; matches when any member matches. The empty set matches nothing.
class GlobSet {
 public:
  GlobSet() = default;
  explicit GlobSet(std::vector<Glob> globs) : globs_(std::move(globs)) {}

  bool matches(std::string_view candidate) const;
  bool empty() const { return globs_.empty(); }
  size_t size() const { return globs_.size(); }
  const std::vector<Glob>& globs() const { return globs_; }

 private:
  std::vector<Glob> globs_;
};

// Compiles each pattern with the project options; patterns that do not compile are left out.
GlobSet build_glob_set(const std::vector<std::string>& patterns);

}  // namespace uvo
