#include "core/search/line_matcher.hpp"

#include <cctype>
#include <cstring>

namespace uvo {
namespace {

// Constructs whose outcome can differ between a line on its own and the same line inside the
// whole text (they look past the line's ends); such patterns are tried line by line.
bool depends_on_line_context(std::string_view pattern) {
  // A final "$" after a plain word character holds in the line exactly where it holds before a
  // line end of the whole text ("foo$").
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (size_t n = pattern.size();
      n >= 2 && pattern[n - 1] == '$' && word(pattern[n - 2]) && (n == 2 || pattern[n - 3] != '\\'))
    pattern.remove_suffix(1);
  for (std::string_view risky :
       {"(?<=", "(?<!", "(?!", "\\A", "\\z", "\\Z", "\\G", "\\B", "(*", "$"})
    if (pattern.find(risky) != std::string_view::npos) return true;
  return false;
}

// The longest run of plain characters that every match of `pattern` holds, read only where that
// is sure: outside groups and classes, with no alternation or inline option anywhere in reach. A
// quantifier takes its character out of the run unless it is "+". Empty when there is none.
std::string required_literal(std::string_view pattern) {
  // Quoting changes what a class or a run holds (a class may open with "\E" or "\Q\E"): not read.
  if (pattern.find("\\Q") != std::string_view::npos || pattern.find("\\E") != std::string_view::npos) return {};
  std::string best;
  std::string run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(pattern[i]);
    switch (c) {
      case '\\': {
        if (i + 1 >= pattern.size()) return {};
        const unsigned char e = static_cast<unsigned char>(pattern[++i]);
        // Escaped punctuation is a plain character. Of the lettered escapes only those that take
        // nothing after them are passed over (\x41, \p{L}, \1 would be misread as plain text
        // after them).
        if (e < 0x80 && !std::isalnum(e)) {
          if (depth == 0) run.push_back(static_cast<char>(e));
          else end_run();
        } else if (e < 0x80 && std::string_view("dDwWsSbBhHvVRntrfeaAzZGKXC").find(char(e)) != std::string_view::npos) {
          end_run();
        } else {
          return {};
        }
        break;
      }
      case '[': {
        end_run();
        // To the class's end: a "]" first (after any "^") is a member, "\" escapes the next.
        // A "[" inside ("[:alpha:]", or one that only looks like it) is not read.
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '^') ++j;
        if (j < pattern.size() && pattern[j] == ']') ++j;
        for (; j < pattern.size() && pattern[j] != ']'; ++j) {
          if (pattern[j] == '[') return {};
          if (pattern[j] == '\\') ++j;
        }
        if (j >= pattern.size()) return {};
        i = j;
        break;
      }
      case '(':
        // Inline options ("(?i)") and verbs ("(*UCP)") can change how the rest reads.
        if (i + 1 < pattern.size() && (pattern[i + 1] == '?' || pattern[i + 1] == '*')) return {};
        end_run();
        ++depth;
        break;
      case ')':
        end_run();
        --depth;
        break;
      case '|':
        if (depth == 0) return {};
        break;
      case '{': {
        // A count ("{2}", "{1,}", "{0,3}") may allow none of the character before; a "{" that
        // is not one is read here as nothing at all.
        size_t close = pattern.find('}', i);
        if (close == std::string_view::npos) return {};
        std::string_view body = pattern.substr(i + 1, close - i - 1);
        if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0])) ||
            body.find_first_not_of("0123456789,") != std::string_view::npos)
          return {};
        if (!run.empty()) run.pop_back();
        end_run();
        i = close;
        break;
      }
      case '*':
      case '?':
        // The character before may be absent from a match.
        if (!run.empty()) run.pop_back();
        end_run();
        break;
      case '+':
        end_run();
        break;
      case '.':
      case '^':
      case '$':
        end_run();
        break;
      default:
        // Characters past ASCII are left out, so that a quantifier never splits one.
        if (c >= 0x80 || depth != 0) {
          end_run();
        } else {
          run.push_back(static_cast<char>(c));
        }
    }
  }
  end_run();
  return best;
}

// Runs shorter than this find too many places that are no match to beat the expression's scan.
constexpr size_t kMinScanLiteral = 3;

}  // namespace

LineMatcher::Scratch::Scratch(const LineMatcher& m) : line_(m.line_) {
  if (m.scan_) scan_.emplace(*m.scan_);
}

std::expected<LineMatcher, std::string> search_line_matcher(const FindPattern& p) {
  RegexOptions options{
      .literal = !p.regex,
      .caseless = !p.case_sensitive,
      .words = p.whole_word ? WordRule::Isolated : WordRule::None,
  };
  auto line = Regex::compile(p.pattern, options);
  if (!line) return std::unexpected(line.error());

  // The scan looks for the bare pattern over many lines at once: every match of the line
  // matcher is also one of the scan, so no matching line is passed over; candidates are then
  // confirmed line by line.
  std::optional<Regex> scan;
  if (!p.regex || !depends_on_line_context(p.pattern)) {
    RegexOptions scan_options = options;
    scan_options.words = WordRule::None;
    scan_options.multiline = true;
    if (p.whole_word || p.regex) {
      auto compiled = Regex::compile(p.pattern, scan_options);
      if (compiled) scan.emplace(std::move(*compiled));
    } else {
      scan.emplace(*line);
    }
  }
  // A case-sensitive expression with a plain run that every match holds: lines holding the run
  // are the candidates, found at memory speed, where the expression's own scan tries a start at
  // every position its first character allows.
  std::string literal;
  if (p.regex && p.case_sensitive) {
    literal = required_literal(p.pattern);
    if (literal.size() < kMinScanLiteral) literal.clear();
  }
  return LineMatcher(std::move(*line), std::move(scan), std::move(literal));
}

std::vector<RegexSpan> LineMatcher::spans(std::string_view line, Scratch& scratch) const {
  std::vector<RegexSpan> out;
  scratch.line_.reset_limit_hit();
  for_each_match(
      line_, line, scratch.line_,
      [&](RegexSpan s) {
        out.push_back(s);
        return out.size() < kMaxSpansPerLine;
      },
      SubjectUtf8::Valid);
  scratch.limit_hit_ = scratch.line_.limit_hit();
  return out;
}

std::optional<size_t> LineMatcher::candidate(std::string_view text, size_t from,
                                             Scratch& scratch) const {
  if (!literal_.empty()) {
    scratch.limit_hit_ = false;
    if (from >= text.size()) return std::nullopt;
    const void* at = memmem(text.data() + from, text.size() - from, literal_.data(), literal_.size());
    if (!at) return std::nullopt;
    return static_cast<size_t>(static_cast<const char*>(at) - text.data());
  }
  scratch.scan_->reset_limit_hit();
  auto m = scan_->find(text, from, *scratch.scan_, SubjectUtf8::Valid);
  scratch.limit_hit_ = scratch.scan_->limit_hit();
  if (!m) return std::nullopt;
  return m->start;
}

}  // namespace uvo
