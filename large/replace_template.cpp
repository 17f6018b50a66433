/*
 * Replaces matches in a text that arrives in chunks, using PCRE2 over a buffer that carries
 * unfinished bytes from one call to the next. Each feed appends its chunk, matches from the end of
 * the kept context, writes out what is settled and trims the buffer. Template expansion reads the
 * group offsets that the latest match left in the shared scratch data, so it must run before the
 * next match.
 */
#include "large/replace_template.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

namespace uvo::large {

namespace {

constexpr size_t kMaxContext = 1048576;

pcre2_code* code_of(const CompiledQuery& query) {
  return static_cast<pcre2_code*>(query.code());
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// scratch_ is built from *query_, not from the moved-from parameter; this relies on query_ being
// declared before it.
Replacer::Replacer(std::shared_ptr<const CompiledQuery> query, uint64_t window,
                   std::string replacement, bool expand)
    : query_(std::move(query)),
      window_(std::max<uint64_t>(window, 1)),
      template_(std::move(replacement)),
      expand_(expand),
      scratch_(*query_) {
  pcre2_code* code = code_of(*query_);
  uint32_t behind = 0;
  // With no look-behind this keeps 16 bytes; a look-behind of 10 characters keeps 10 * 4 + 8 = 48.
  pcre2_pattern_info(code, PCRE2_INFO_MAXLOOKBEHIND, &behind);
  // One character before a seam decides "^" and "\b"; look-behinds may need more. Characters
  // are at most 4 bytes, plus a partial one at the context's start.
  keep_context_ = std::min<size_t>(kMaxContext, std::max<size_t>(16, size_t{behind} * 4 + 8));
}

// The offsets count from the start of the matched buffer, context included, so subject must be
// that same whole buffer.
void Replacer::expand_into(std::string_view subject, std::string& out) const {
  auto* data = static_cast<pcre2_match_data*>(scratch_.data());
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  const uint32_t pairs = pcre2_get_ovector_count(data);
  pcre2_code* code = code_of(*query_);
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  auto group_text = [&](std::string_view name) {
    int number = -1;
    // "${}" is a reference to the group with an empty name, which no expression has.
    if (name.empty()) return;
    // An empty name would pass this test and make std::stoi throw, so the return above has to come
    // first.
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Long digit runs name no group; avoid overflowing while reading them.
      if (name.size() <= 6) number = std::stoi(std::string(name));
    } else {
      const std::string z(name);
      const int found =
          pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
      if (found >= 0) number = found;
    }
    if (number < 0 || static_cast<uint32_t>(number) > groups ||
        static_cast<uint32_t>(number) >= pairs)
      return;
    const PCRE2_SIZE a = ovector[2 * number], b = ovector[2 * number + 1];
    // A group that took no part in the match inserts nothing.
    if (a == PCRE2_UNSET || b == PCRE2_UNSET || b < a) return;
    out.append(subject.substr(a, b - a));
  };
  const std::string_view t = template_;
  size_t i = 0;
  while (i < t.size()) {
    const size_t dollar = t.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(t.substr(i));
      return;
    }
    out.append(t.substr(i, dollar - i));
    i = dollar + 1;
    if (i < t.size() && t[i] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (i < t.size() && t[i] == '{') {
      const size_t close = t.find('}', i + 1);
      if (close != std::string_view::npos) {
        group_text(t.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
      // Without a closing brace only the "$" is written here; i still points at "{", so the next
      // round copies the rest as plain text.
      out.push_back('$');
      continue;
    }
    // The longest run is taken: "$1a" looks up a group named "1a", while "${1}a" gives group 1
    // followed by "a".
    size_t j = i;
    while (j < t.size() && name_char(t[j])) ++j;
    if (j == i) {
      out.push_back('$');
      continue;
    }
    group_text(t.substr(i, j - i));
    i = j;
  }
}

Io<void> Replacer::feed(std::string_view chunk, bool last, std::string& out) {
  pending_.append(chunk);
  const size_t n = pending_.size() - context_;
  // With window 4 and 10 bytes, safe is 6: a match starting at 5 can run its full 4 bytes and end
  // at 9, inside the buffer.
  const size_t safe = last ? n : (n > window_ ? n - static_cast<size_t>(window_) : 0);
  auto* data = static_cast<pcre2_match_data*>(scratch_.data());
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(pending_.data());
  size_t g = 0;  // copy position, relative to the end of the context
  for (;;) {
    const size_t from = context_ + g;
    if (from >= pending_.size()) break;
    const int rc = pcre2_match(code_of(*query_), subject, pending_.size(), from, 0, data,
                               static_cast<pcre2_match_context*>(scratch_.context()));
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(rc, text, sizeof text);
      return io_fail("the expression could not be matched: " +
                     std::string(reinterpret_cast<const char*>(text)));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const size_t start = ovector[0] - context_;
    // Compiled queries never match empty text; step on all the same rather than loop.
    const size_t end = std::max<size_t>(ovector[1], ovector[0] + 1) - context_;
    // A match starting in the tail waits, since later bytes could still change it.
    if (start >= safe) break;
    out.append(std::string_view(pending_).substr(context_ + g, start - g));
    if (expand_)
      expand_into(pending_, out);
    else
      out.append(template_);
    ++count_;
    g = std::min(end, n);
  }
  // A match may run past safe: with safe 6 and a match over 5 to 9, the cut is 9, so replaced
  // bytes are not matched again.
  const size_t cut = std::min(n, std::max(g, safe));
  out.append(std::string_view(pending_).substr(context_ + g, cut - g));
  if (last) {
    pending_.clear();
    context_ = 0;
    return {};
  }
  // What stays: the context before the cut, then the bytes from the cut on.
  const size_t cut_at = context_ + cut;
  // The context is source text, not replacement output, so look-behinds see the original
  // characters.
  const size_t keep = std::min(keep_context_, cut_at);
  pending_.erase(0, cut_at - keep);
  context_ = keep;
  return {};
}

}  // namespace uvo::large
