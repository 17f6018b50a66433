// The text and JSON operations shared by the rules: versions, lock files, splitting, enclosing
// blocks, replacements, match templates, JSON pointers and the lenient project JSON reader.

#include <algorithm>
#include <charconv>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/analysis/engine.hpp"
#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/jsonc/jsonc.hpp"
#include "platform/utf8.hpp"

namespace uvo {

using nlohmann::json;

namespace {

// The code point at `at` (advancing it); a stray byte reads as U+FFFD.
UChar32 next_code_point(std::string_view text, size_t& at) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(at);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  at = static_cast<size_t>(i);
  // U8_NEXT yields a negative value for an ill-formed sequence but still moves past it, so loops
  // built on this function advance and end on broken input too.
  return c < 0 ? 0xFFFD : c;
}

// This is the Unicode White_Space property, so a no-break space (U+00A0) counts as well as the
// ASCII blanks. U+FFFD does not, so stray bytes are kept as content.
bool is_white(UChar32 c) { return u_isUWhiteSpace(c); }

}  // namespace

// UTF-8 is decoded forwards here, so the right edge is found by scanning to the end and
// remembering where the last non-white character stopped. For " a b " begin is 1 and end is 4,
// which leaves "a b". Text of nothing but white space leaves end equal to begin and gives an empty
// string.
std::string trim_white(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = begin;
  size_t at = begin;
  while (at < text.size()) {
    UChar32 c = next_code_point(text, at);
    if (!is_white(c)) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

// The root locale keeps the result independent of the machine's language: "I" becomes "i" even on
// a Turkish system. Lowering can change the byte length, so offsets into the result must not be
// used on the input.
std::string lower_text(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// ---- versions ----

std::optional<std::vector<uint64_t>> version_numbers(std::string_view text) {
  // The version is the first run of digits and dots, wherever it starts: "v1.2.3-beta4" gives the
  // run "1.2.3" and the numbers {1, 2, 3}. Text without a digit has no version.
  size_t first = text.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  size_t end = first;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  std::string_view run = text.substr(first, end - first);
  std::vector<uint64_t> numbers;
  size_t start = 0;
  // The bound includes run.size() because a trailing dot puts start exactly there. The piece is
  // then empty, and the next step ends the loop.
  while (start <= run.size()) {
    size_t dot = run.find('.', start);
    if (dot == std::string_view::npos) dot = run.size();
    std::string_view piece = run.substr(start, dot - start);
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // An empty piece is left out rather than counted as zero, so "1..2" gives {1, 2}.
    if (!piece.empty() && ec == std::errc() && p == piece.data() + piece.size())
      numbers.push_back(value);
    start = dot + 1;
  }
  return numbers;
}

// Positions are compared as numbers, so "1.10" is greater than "1.9". The shorter list is padded
// with zeros, which makes "1.2" equal to "1.2.0". If either side has no digit there is no order to
// report.
VersionOrder compare_version_values(std::string_view a, std::string_view b) {
  auto x = version_numbers(a);
  auto y = version_numbers(b);
  if (!x || !y) return VersionOrder::Incomparable;
  size_t n = std::max(x->size(), y->size());
  for (size_t k = 0; k < n; ++k) {
    uint64_t p = k < x->size() ? (*x)[k] : 0;
    uint64_t q = k < y->size() ? (*y)[k] : 0;
    if (p != q) return p > q ? VersionOrder::Greater : VersionOrder::Less;
  }
  return VersionOrder::Equal;
}

namespace {

// Tags such as "v6.4.1" and plain "6.4.1" must end up the same in the lock table. Just the
// lower-case letter is dropped.
std::string without_leading_v(const std::string& version) {
  size_t k = 0;
  while (k < version.size() && version[k] == 'v') ++k;
  return version.substr(k);
}

// RFC 6901 without wildcards: at most one value.
const json* resolve_pointer(const json& document, std::string_view pointer) {
  // An empty pointer names the whole document. Any other pointer must start with a slash. The
  // result points into the document, so the document has to outlive it.
  if (pointer.empty()) return &document;
  if (pointer[0] != '/') return nullptr;
  const json* at = &document;
  for (const std::string& segment : pointer_segments(pointer)) {
    if (at->is_object()) {
      // A "*" segment is looked up as an ordinary key here; expanding it is the work of
      // walk_pointer.
      auto it = at->find(segment);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // An index is plain digits without a leading zero: "0" and "10" are accepted, "01" and "+1"
      // are not.
      if (segment.empty() || (segment.size() > 1 && segment[0] == '0') ||
          segment.find_first_not_of("0123456789") != std::string::npos)
        return nullptr;
      uint64_t index = 0;
      auto [p, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
      // A number too large for 64 bits fails to convert and is treated like an index past the end.
      if (ec != std::errc() || index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace

// Builds a table from package name to version out of the lists the pointers name. A file that is
// absent, has no content or does not parse gives an empty table, and a pointer that resolves to
// nothing is passed over. Two list shapes are read: an array of objects with "name" and "version",
// and an object whose keys are names or install paths.
std::map<std::string, std::string> lock_versions(const ProjectFiles& files, const LockAt& lock) {
  std::map<std::string, std::string> table;
  auto it = files.find(lock.file);
  if (it == files.end() || !it->second) return table;
  auto document = parse_json_unordered(*it->second);
  if (!document) return table;
  for (const std::string& pointer : lock.lists) {
    const json* list = resolve_pointer(*document, pointer);
    if (!list) continue;
    if (list->is_array()) {
      for (const json& entry : *list) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        auto version = entry.find("version");
        if (name == entry.end() || version == entry.end() || !name->is_string() ||
            !version->is_string())
          continue;
        // Assignment lets a later array entry replace an earlier one of the same name, unlike the
        // emplace used for object lists.
        table[name->get<std::string>()] = without_leading_v(version->get<std::string>());
      }
    } else if (list->is_object()) {
      for (auto member = list->begin(); member != list->end(); ++member) {
        std::string name = member.key();
        // 13 is the length of "node_modules/".
        if (name.starts_with("node_modules/")) name.erase(0, 13);
        // A copy installed beneath another package is left out, so it cannot stand in for the
        // top-level one: "node_modules/a/node_modules/b" has become "a/node_modules/b" and is
        // skipped. An empty key names no package.
        if (name.empty() || name.find("/node_modules/") != std::string::npos) continue;
        const json& entry = member.value();
        if (!entry.is_object()) continue;
        auto version = entry.find("version");
        if (version == entry.end() || !version->is_string()) continue;
        // emplace keeps a version already in the table, including one from an earlier pointer.
        table.emplace(name, without_leading_v(version->get<std::string>()));
      }
    }
  }
  return table;
}

// ---- splitting ----

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  size_t at = 0;
  while (at < text.size()) {
    size_t begin = at;
    UChar32 c = next_code_point(text, at);
    if (is_white(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is cleared before the next word is
      // built.
      word.clear();
    } else {
      // The original bytes are copied, not the decoded character, so a stray byte stays as it was.
      word.append(text.substr(begin, at - begin));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The mode is "lines", "words", "quoted", empty, or else a literal separator. The pieces of the
// values are joined into one flat list in order, so the caller cannot tell which value a piece
// came from.
std::vector<std::string> split_value(std::string_view mode, const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string_view v = value;
    if (mode == "lines") {
      size_t start = 0;
      // A final newline does not produce an extra empty line: "a\n\nb\n" gives "a", "" and "b". An
      // empty value gives nothing.
      while (start < v.size()) {
        size_t nl = v.find('\n', start);
        size_t end = nl == std::string_view::npos ? v.size() : nl;
        std::string_view line = v.substr(start, end - start);
        // The carriage return is dropped just as part of "\r\n"; on a last line without a newline
        // it stays.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
    } else if (mode == "words") {
      for (auto& w : split_words(v)) out.push_back(std::move(w));
    } else if (mode == "quoted") {
      size_t at = 0;
      while (at < v.size()) {
        size_t open = v.find_first_of("\"'", at);
        if (open == std::string_view::npos) break;
        // The closing quote must be the same character as the opening one, so "it's" in double
        // quotes yields it's. Backslashes have no meaning here, and an unclosed quote ends the
        // work on this value.
        size_t close = v.find(v[open], open + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(v.substr(open + 1, close - open - 1));
        at = close + 1;
      }
    } else if (mode.empty()) {
      // Cut between characters, with an empty piece at each end.
      out.emplace_back();
      // The value "ab" becomes "", "a", "b" and "", and an empty value becomes two empty pieces.
      size_t at = 0;
      while (at < v.size()) {
        size_t begin = at;
        next_code_point(v, at);
        out.emplace_back(v.substr(begin, at - begin));
      }
      out.emplace_back();
    } else {
      size_t start = 0;
      for (;;) {
        // Empty pieces are kept: "a,,b" cut at "," gives "a", "" and "b". A value without the
        // separator comes back whole. The mode is not empty in this branch, so start moves forward
        // on each find.
        size_t found = v.find(mode, start);
        if (found == std::string_view::npos) {
          out.emplace_back(v.substr(start));
          break;
        }
        out.emplace_back(v.substr(start, found - start));
        start = found + mode.size();
      }
    }
  }
  return out;
}

// ---- enclosing blocks ----

namespace {

// The index of the "}" that closes the block opened at `open`, or npos when it never closes.
size_t block_close(std::string_view text, size_t open) {
  // The text at open must be a "{": it raises the depth to 1, and the first return to 0 is its
  // partner. Braces inside quotes and comments are stepped over without being counted.
  int depth = 0;
  size_t i = open;
  while (i < text.size()) {
    char c = text[i];
    if (c == '{') {
      ++depth;
      ++i;
    } else if (c == '}') {
      if (--depth == 0) return i;
      ++i;
    } else if (c == '"' || c == '\'' || c == '`') {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      // This can carry i past the end of the text, which is why the loops compare with "<". An
      // unclosed quote runs to the end and the block counts as not closed.
      ++i;
      while (i < text.size() && text[i] != c) i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      size_t nl = text.find('\n', i);
      // The scan resumes at the newline itself, which the last branch then steps over.
      i = nl == std::string_view::npos ? text.size() : nl;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Runs the pattern over the text once and records its matches as possible block openers, so that
// many offsets can be looked up without matching again. The index holds positions into this text
// and must be used with the same text.
EnclosingIndex enclosing_index(const Regex& pattern, std::string_view text) {
  EnclosingIndex index;
  RegexScratch scratch(pattern);
  auto utf8 = is_valid_utf8(text) ? SubjectUtf8::Valid : SubjectUtf8::Check;
  for_each_match(pattern, text, scratch, [&](RegexSpan m) {
    // The brace is looked for from the end of the match, so a "{" inside the match itself is not
    // the one used.
    EnclosingIndex::Opener opener{m.start, m.end, text.find('{', m.end), false, {}};
    if (opener.brace != std::string_view::npos)
      opener.semicolon_before_brace =
          text.substr(m.end, opener.brace - m.end).find(';') != std::string_view::npos;
    if (pattern.group_count() >= 1)
      if (auto g = pattern.group(scratch, 1)) {
        // Slashes at both ends are stripped because enclosing_names puts its own between names:
        // "/api/" becomes "api". A pattern without group 1 leaves the name empty, and such openers
        // add nothing to the result.
        std::string_view name = text.substr(g->start, g->end - g->start);
        while (name.starts_with('/')) name.remove_prefix(1);
        while (name.ends_with('/')) name.remove_suffix(1);
        opener.name = std::string(name);
      }
    index.openers.push_back(std::move(opener));
    return true;
  }, utf8);
  return index;
}

// Joins the names of the blocks around the offset, outermost first. With openers a and b in "a { b
// { x } y }", the offset of x gives "a/b" and that of y gives "a". The index is not const because
// closing positions are stored in it as they are found.
std::string enclosing_names(EnclosingIndex& index, std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  // The end of the character at the offset, so that an offset on the opening brace itself counts
  // as inside the block.
  size_t position_end = offset < text.size() ? offset + utf8_char_length(text, offset) : offset;
  std::string out;
  for (const auto& opener : index.openers) {
    // Openers are stored in text order, so none after this one can start earlier.
    if (opener.start >= offset) break;
    // A match around the position itself opens nothing that encloses it.
    if (opener.end >= position_end) continue;
    if (opener.brace == std::string_view::npos || opener.brace >= position_end) continue;
    // A semicolon between the match and the brace means the matched statement ended there, so the
    // brace belongs to something else.
    if (opener.semicolon_before_brace) continue;
    // Finding the closing brace may scan the rest of the text, so the answer is kept by brace
    // position and reused by later lookups.
    auto close = index.closes.find(opener.brace);
    if (close == index.closes.end())
      close = index.closes.emplace(opener.brace, block_close(text, opener.brace)).first;
    // An offset on the closing brace is already outside. A block that does not close is taken to
    // reach the end of the text.
    if (close->second != std::string_view::npos && close->second <= offset) continue;
    if (opener.name.empty()) continue;
    if (!out.empty()) out += '/';
    out += opener.name;
  }
  return out;
}

// Matches the whole text for a single lookup. For several offsets in one text, build the index
// once and use the other overload.
std::string enclosing_names(const Regex& pattern, std::string_view text, size_t offset) {
  EnclosingIndex index = enclosing_index(pattern, text);
  return enclosing_names(index, text, offset);
}

// ---- match templates and replacement ----

std::string expand_template(const Regex& regex, const RegexScratch& scratch,
                            std::string_view subject, std::string_view tmpl) {
  // The group positions are read from scratch and cut out of subject, so scratch must still hold
  // the match made on that same subject.
  auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // A name of digits is a group number, anything else a named group. An unknown group and one that
  // took no part in the match both give empty text.
  auto group_text = [&](std::string_view name) -> std::string_view {
    int number = -1;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      uint32_t n = 0;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
      if (ec != std::errc() || n > regex.group_count()) return {};
      number = static_cast<int>(n);
    } else {
      number = regex.group_number(name);
      if (number < 0) return {};
    }
    auto span = regex.group(scratch, static_cast<uint32_t>(number));
    if (!span) return {};
    return subject.substr(span->start, span->end - span->start);
  };
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, dollar - i));
    i = dollar + 1;
    if (i < tmpl.size() && tmpl[i] == '$') {
      out += '$';
      ++i;
    } else if (i < tmpl.size() && tmpl[i] == '{') {
      size_t close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos) {
        // Without a closing brace the dollar is ordinary text. i still points at the "{", so the
        // next round copies the rest as it stands.
        out += '$';
        continue;
      }
      out.append(group_text(tmpl.substr(i + 1, close - i - 1)));
      i = close + 1;
    } else {
      // The longest run of name characters is the name: "$1_x" asks for a group called "1_x",
      // while "${1}_x" is group 1 followed by "_x".
      size_t end = i;
      while (end < tmpl.size() && is_name_char(tmpl[end])) ++end;
      if (end == i) {
        out += '$';
        continue;
      }
      out.append(group_text(tmpl.substr(i, end - i)));
      i = end;
    }
  }
  return out;
}

// Returns one result per value, in the same order. With the pattern "b+" and the replacement "-",
// "abbc" is built from "a", "-" and the tail "c".
std::vector<std::string> replace_in_values(const Regex& pattern, std::string_view replacement,
                                           const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  // A replacement without a dollar has nothing to expand and can be appended as it is.
  bool literal = replacement.find('$') == std::string_view::npos;
  RegexScratch scratch(pattern);
  for (const std::string& value : values) {
    std::string result;
    size_t copied = 0;
    for_each_match(pattern, value, scratch, [&](RegexSpan m) {
      result.append(value, copied, m.start - copied);
      if (literal) result.append(replacement);
      else result.append(expand_template(pattern, scratch, value, replacement));
      copied = m.end;
      return true;
    });
    // Copies what follows the last match, or the whole value when there was none.
    result.append(value, copied, std::string::npos);
    out.push_back(std::move(result));
  }
  return out;
}

// ---- JSON pointers and values ----

std::vector<std::string> pointer_segments(std::string_view pointer) {
  // Text before the first slash is ignored, and a pointer without a slash has no segments. A
  // trailing slash counts: "/a/" gives "a" and "".
  std::vector<std::string> segments;
  size_t slash = pointer.find('/');
  if (slash == std::string_view::npos) return segments;
  std::string_view rest = pointer.substr(slash + 1);
  for (;;) {
    size_t next = rest.find('/');
    std::string segment(rest.substr(0, next));
    // "~1" is decoded in a first pass and "~0" in a second. The order matters: "~01" must become
    // "~1", and decoding "~0" first would turn it into "/".
    std::string unescaped;
    for (size_t k = 0; k < segment.size(); ++k) {
      if (segment[k] == '~' && k + 1 < segment.size() && segment[k + 1] == '1') {
        unescaped += '/';
        ++k;
      } else {
        unescaped += segment[k];
      }
    }
    std::string final_text;
    for (size_t k = 0; k < unescaped.size(); ++k) {
      if (unescaped[k] == '~' && k + 1 < unescaped.size() && unescaped[k + 1] == '0') {
        final_text += '~';
        ++k;
      } else {
        final_text += unescaped[k];
      }
    }
    segments.push_back(std::move(final_text));
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return segments;
}

// A wildcard is a segment that is exactly "*"; "/a*" has none and is resolved as a plain key.
bool pointer_has_wildcard(std::string_view pointer) {
  size_t slash = pointer.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view rest = pointer.substr(slash + 1);
  for (;;) {
    size_t next = rest.find('/');
    if (rest.substr(0, next) == "*") return true;
    if (next == std::string_view::npos) return false;
    rest = rest.substr(next + 1);
  }
}

namespace {

// Walks depth first. current holds the path down to this node, and each push is undone after the
// recursive call so that sibling branches start from the same state.
void walk_pointer(const json& at, const std::vector<std::string>& segments, size_t k,
                  PointerMatch& current, std::vector<PointerMatch>& out) {
  if (k == segments.size()) {
    // current goes on changing, so the match takes a copy. Its value points into the document,
    // which must outlive the results.
    PointerMatch match = current;
    match.value = &at;
    out.push_back(std::move(match));
    return;
  }
  const std::string& segment = segments[k];
  if (segment == "*") {
    if (at.is_object()) {
      for (auto it = at.begin(); it != at.end(); ++it) {
        current.captures.push_back(it.key());
        current.key_path.emplace_back(it.key());
        walk_pointer(it.value(), segments, k + 1, current, out);
        current.captures.pop_back();
        current.key_path.pop_back();
      }
    } else if (at.is_array()) {
      for (size_t index = 0; index < at.size(); ++index) {
        current.captures.push_back(std::to_string(index));
        // An array index is not written in the source text, so the path records it as a step
        // without a key to search for.
        current.key_path.emplace_back(std::nullopt);
        walk_pointer(at[index], segments, k + 1, current, out);
        current.captures.pop_back();
        current.key_path.pop_back();
      }
    }
    return;
  }
  if (at.is_array()) {
    std::string_view digits = segment;
    // from_chars does not accept a plus sign, so it is removed first. Leading zeros pass too:
    // "+01" selects element 1, where resolve_pointer would refuse it.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
    uint64_t index = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || index >= at.size()) return;
    current.key_path.emplace_back(std::nullopt);
    walk_pointer(at[index], segments, k + 1, current, out);
    current.key_path.pop_back();
  } else if (at.is_object()) {
    auto it = at.find(segment);
    if (it == at.end()) return;
    current.key_path.emplace_back(segment);
    walk_pointer(*it, segments, k + 1, current, out);
    current.key_path.pop_back();
  }
}

// The key in its JSON form, with quotes and escapes, so that it can be searched for in raw text.
std::string json_string_text(const std::string& name) { return dump_json(json(name)); }

}  // namespace

std::vector<PointerMatch> pointer_matches(const json& document, std::string_view pointer,
                                          std::optional<std::string_view> raw) {
  std::vector<PointerMatch> out;
  if (!pointer_has_wildcard(pointer)) {
    if (const json* found = resolve_pointer(document, pointer)) {
      PointerMatch match;
      match.value = found;
      out.push_back(std::move(match));
    }
  } else {
    PointerMatch current;
    walk_pointer(document, pointer_segments(pointer), 0, current, out);
  }
  // Without the raw text the matches stay in document order and get no positions.
  if (!raw) return out;
  for (PointerMatch& match : out) {
    // The keys of the path are searched for in turn, each from behind the one before, and offset
    // ends at the last key found.
    size_t from = 0;
    for (const auto& name : match.key_path) {
      if (!name) continue;
      std::string needle = json_string_text(*name);
      bool found = false;
      while (!found) {
        size_t at = raw->find(needle, from);
        if (at == std::string_view::npos) break;
        size_t after = at + needle.size();
        while (after < raw->size() && (std::string_view(" \t\r\n").find((*raw)[after]) !=
                                       std::string_view::npos))
          ++after;
        // The quoted text is a key just when a colon follows, blanks aside. In {"x": "b", "b": 1}
        // the first "b" is a value and is passed over.
        if (after < raw->size() && (*raw)[after] == ':') {
          match.offset = at;
          match.located = true;
          from = at + needle.size();
          found = true;
        } else {
          from = at + 1;
        }
      }
      if (!found) break;
    }
  }
  // Located matches come first, by offset. The others compare as equal, so the stable sort leaves
  // them in the order they were found.
  std::stable_sort(out.begin(), out.end(), [](const PointerMatch& a, const PointerMatch& b) {
    if (a.located != b.located) return a.located;
    return a.located && a.offset < b.offset;
  });
  return out;
}

// Strings come back without quotes. Null, arrays and objects have no text, which stays distinct
// from an empty string.
std::optional<std::string> value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

// Items without a text are dropped, so [1, null, "a"] gives "1" and "a".
std::vector<std::string> value_texts(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const json& item : value)
    if (auto text = value_text(item)) out.push_back(std::move(*text));
  return out;
}

// The text is parsed as it stands first, and the comment-stripping pass runs just when that fails.
// Leading byte order marks are removed beforehand.
std::optional<json> read_project_json(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (auto value = parse_json_unordered(text)) return std::move(*value);
  // Comments and commas before a closing bracket are dropped; strings stay as written.
  std::string clean = jsonc_to_json(text);
  if (auto value = parse_json_unordered(clean)) return std::move(*value);
  return std::nullopt;
}

}  // namespace uvo
