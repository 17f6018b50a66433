#pragma once
// The matcher of find in files: built once per job from the pattern and its three switches,
// copied to every search thread. Lines are matched one at a time (their line break included);
// whole files are first scanned for candidate lines where that gives the same lines.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex/regex.hpp"

namespace uvo {

// What a find looks for: the pattern and how to read it.
struct FindPattern {
  std::string pattern;
  bool regex = false;
  bool case_sensitive = false;
  bool whole_word = false;
};

inline constexpr size_t kMaxSpansPerLine = 50;

class LineMatcher {
 public:
  // Per-thread match memory.
  class Scratch {
   public:
    explicit Scratch(const LineMatcher& m);

    // Whether the last spans() or candidate() ran into the expression's limits (then its
    // answer is incomplete); the next call clears it.
    bool limit_hit() const { return limit_hit_; }

   private:
    bool limit_hit_ = false;
    RegexScratch line_;
    std::optional<RegexScratch> scan_;
    friend class LineMatcher;
  };

  // The match spans of one line (valid UTF-8, line break included), at most 50, leftmost first.
  // When a limit cut the line short, the spans found before it.
  std::vector<RegexSpan> spans(std::string_view line, Scratch& scratch) const;

  // Whether whole texts can be scanned for candidates (otherwise every line is tried).
  bool scans() const { return scan_.has_value() || !literal_.empty(); }
  // A position at or after `from` in a text of whole lines such that no line before the one
  // holding it, from `from` on, matches. Only when scans(); the text must be valid UTF-8. After
  // a limit hit the answer is absent and says nothing about the rest.
  std::optional<size_t> candidate(std::string_view text, size_t from, Scratch& scratch) const;

 private:
  LineMatcher(Regex line, std::optional<Regex> scan, std::string literal)
      : line_(std::move(line)), scan_(std::move(scan)), literal_(std::move(literal)) {}
  Regex line_;
  std::optional<Regex> scan_;
  // A run of plain text that every match holds; when there is one, candidates are found by it.
  std::string literal_;
  friend std::expected<LineMatcher, std::string> search_line_matcher(const FindPattern&);
};

// The engine's description of a refused pattern on failure.
std::expected<LineMatcher, std::string> search_line_matcher(const FindPattern& pattern);

}  // namespace uvo
