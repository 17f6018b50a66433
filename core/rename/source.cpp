/*
 * Builds a whole-word regex, orders paths and changes the case of UTF-8 text through ICU. The
 * functions share no state and do not call each other. Both case conversions use the root locale,
 * so the machine's language cannot change a result.
 */
#include "core/rename/source.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "core/regex/regex.hpp"

namespace uvo::rename {

std::string whole_word_pattern(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (!joined.empty()) joined += '|';
    joined += regex_escape(w);
  }
  // Without this, a list of only empty words would give "\b(?:)\b", which matches at every word
  // boundary.
  if (joined.empty()) return {};
  return "\\b(?:" + joined + ")\\b";
}

// Plain string order puts "a-b" before "a/b"; here "a" meets "a-b", so "a/b" comes first. Equal
// paths give false, as std::sort needs.
bool path_order_less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (true) {
    // A path is used up here when empty or after a trailing slash: "a/" precedes "a/b".
    if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
    size_t ai = a.find('/', i), bj = b.find('/', j);
    std::string_view ca = a.substr(i, ai == std::string_view::npos ? a.npos : ai - i);
    std::string_view cb = b.substr(j, bj == std::string_view::npos ? b.npos : bj - j);
    if (ca != cb) return ca < cb;
    if (ai == std::string_view::npos || bj == std::string_view::npos)
      return ai == std::string_view::npos && bj != std::string_view::npos;
    i = ai + 1;
    j = bj + 1;
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string to_kebab_case(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out;
  bool first = true;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    // Runs of capitals are split too: "HTTPServer" gives "h-t-t-p-server".
    if (!first && u_isUUppercase(c)) out.append(static_cast<UChar>('-'));
    // The full mapping: one character may become several (İ is "i" and a combining dot).
    out.append(icu::UnicodeString(c).toLower(icu::Locale::getRoot()));
    first = false;
  }
  std::string s;
  out.toUTF8String(s);
  return s;
}

}  // namespace uvo::rename
