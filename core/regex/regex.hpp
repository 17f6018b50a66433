#pragma once
// The project's one regular-expression engine: PCRE2 with JIT, UTF and UCP, bounded by match,
// depth, heap and nesting limits because patterns also come from AI agents. Literal patterns
// that need no case folding are found with memchr/memmem; their results equal the engine's.
//
// A `Regex` is immutable and cheap to copy (threads share the compiled code); each thread
// matches through a `RegexScratch` of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// A match or group span in bytes of the subject: [start, end).
struct RegexSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const RegexSpan&) const = default;
};

struct RegexLimits {
  uint32_t nesting = 250;              // parentheses nesting depth
  size_t compiled_bytes = 100u << 20;  // size of the compiled program
  uint32_t match = 10'000'000;         // backtracking steps per match attempt
  uint32_t depth = 1'000'000;          // backtracking depth (interpreter)
  uint32_t heap_kib = 1'024'000;       // backtracking memory (interpreter)
  size_t jit_stack_bytes = 8u << 20;   // backtracking memory (JIT)
};

// How a match must sit between words.
enum class WordRule {
  None,
  Isolated,  // neither the character before nor the one after is a word character
  Boundary,  // \b at both ends: begins and ends at a word boundary
};

struct RegexOptions {
  bool literal = false;   // every character of the pattern stands for itself
  bool caseless = false;  // Unicode simple case folding
  WordRule words = WordRule::None;
  bool multiline = false;  // ^ and $ at every line start and end
  bool dot_all = false;    // "." also matches a line break
  // Subjects may hold invalid UTF-8, which then never matches. Without it subjects must be
  // valid UTF-8 (callers decode lossily first).
  bool invalid_utf = false;
  RegexLimits limits;
};

class RegexScratch;

// Whether the subject of a find is still to be checked as UTF-8. `Valid` skips the engine's check
// (which runs from the start offset to the end on every call): only for text the caller
// has validated or built as UTF-8 itself; invalid text then is undefined behaviour.
enum class SubjectUtf8 { Check, Valid };

class Regex {
 public:
  // The engine's description of a refused pattern ("missing closing parenthesis at offset 1").
  static std::expected<Regex, std::string> compile(std::string_view pattern,
                                                   const RegexOptions& options = {});

  // The leftmost match starting at or after `from` (a character boundary). A match that runs
  // into a limit counts as no match, and the scratch notes it (RegexScratch::limit_hit).
  std::optional<RegexSpan> find(std::string_view subject, size_t from, RegexScratch& scratch,
                                SubjectUtf8 utf8 = SubjectUtf8::Check) const;

  // After a successful find through `scratch`: group `n` (0 is the whole match), absent when
  // it took no part.
  std::optional<RegexSpan> group(const RegexScratch& scratch, uint32_t n) const;
  uint32_t group_count() const;  // capturing groups, not counting group 0
  // The number of the named group, or -1.
  int group_number(std::string_view name) const;

  // True when finds go through memchr/memmem rather than the engine.
  bool uses_literal_path() const;
  const RegexOptions& options() const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
  friend class RegexScratch;
};

// Per-thread match memory for one Regex (or any Regex with no more groups).
class RegexScratch {
 public:
  explicit RegexScratch(const Regex& regex);
  ~RegexScratch();
  RegexScratch(RegexScratch&&) noexcept;
  RegexScratch& operator=(RegexScratch&&) noexcept;
  RegexScratch(const RegexScratch&) = delete;
  RegexScratch& operator=(const RegexScratch&) = delete;

  // Whether a find through this scratch ran into the match, depth, heap or JIT stack limit
  // since the last reset (its "no match" then says nothing).
  bool limit_hit() const;
  void reset_limit_hit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Regex;
};

// Every match from the start, leftmost first and never overlapping: after a match the search goes
// on at its end, one character further after an empty match, and an empty match lying exactly
// at the end of the previous match is not taken. `visit(span)` answers false to stop.
template <class Visit>
void for_each_match(const Regex& regex, std::string_view subject, RegexScratch& scratch,
                    Visit&& visit, SubjectUtf8 utf8 = SubjectUtf8::Check);

// The pattern with every ASCII character that has a meaning in the expression syntax escaped.
std::string regex_escape(std::string_view text);

// Byte length of the UTF-8 character that begins at text[at] (1 for a stray byte).
size_t utf8_char_length(std::string_view text, size_t at);

template <class Visit>
void for_each_match(const Regex& regex, std::string_view subject, RegexScratch& scratch,
                    Visit&& visit, SubjectUtf8 utf8) {
  size_t from = 0;
  std::optional<size_t> last_end;
  while (from <= subject.size()) {
    auto m = regex.find(subject, from, scratch, utf8);
    if (!m) return;
    if (m->start == m->end && last_end && m->start == *last_end) {
      if (m->start >= subject.size()) return;
      from = m->start + utf8_char_length(subject, m->start);
      continue;
    }
    if (!visit(*m)) return;
    last_end = m->end;
    if (m->end > m->start) {
      from = m->end;
    } else {
      if (m->end >= subject.size()) return;
      from = m->end + utf8_char_length(subject, m->end);
    }
  }
}

}  // namespace uvo
