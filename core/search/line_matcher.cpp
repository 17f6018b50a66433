#include "core/search/line_matcher.hpp"

#include <cctype>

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
  return LineMatcher(std::move(*line), std::move(scan));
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
  scratch.scan_->reset_limit_hit();
  auto m = scan_->find(text, from, *scratch.scan_, SubjectUtf8::Valid);
  scratch.limit_hit_ = scratch.scan_->limit_hit();
  if (!m) return std::nullopt;
  return m->start;
}

}  // namespace uvo
