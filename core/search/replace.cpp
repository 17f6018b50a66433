/*
 * Turns a find's pattern into an expression and rewrites a text match by match. replace_all copies
 * the stretch before each match and then adds the replacement, which expand_replacement builds
 * when references are to be resolved, with append_group looking up each one. The groups are read
 * from the scratch that the running search also uses, so expansion has to happen inside the match
 * callback, before the next match is sought.
 */
#include "core/search/replace.hpp"

namespace uvo {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void append_group(std::string& out, std::string_view name, const Regex& regex,
                  const RegexScratch& scratch, std::string_view subject) {
  int number = -1;
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
    // Nine digits fit an int, so std::stoi cannot overflow; a longer number adds nothing.
    if (name.size() > 9) return;
    number = std::stoi(std::string(name));
  } else {
    number = regex.group_number(name);
  }
  if (number < 0) return;
  // A group that took no part in the match has no span and adds nothing.
  if (auto g = regex.group(scratch, static_cast<uint32_t>(number)))
    out.append(subject.substr(g->start, g->end - g->start));
}

}  // namespace

std::expected<Regex, std::string> replace_expression(const FindPattern& p) {
  RegexOptions options{
      .literal = !p.regex,
      .caseless = !p.case_sensitive,
      .words = p.whole_word ? WordRule::Boundary : WordRule::None,
      .multiline = true,
  };
  options.limits.compiled_bytes = 10'485'760;
  return Regex::compile(p.pattern, options);
}

std::string expand_replacement(std::string_view r, const Regex& regex, const RegexScratch& scratch,
                               std::string_view subject) {
  std::string out;
  size_t i = 0;
  while (i < r.size()) {
    if (r[i] != '$') {
      out += r[i++];
      continue;
    }
    if (i + 1 < r.size() && r[i + 1] == '$') {
      out += '$';
      i += 2;
    } else if (i + 1 < r.size() && r[i + 1] == '{') {
      size_t close = r.find('}', i + 2);
      // Without a closing brace only the "$" is put out here; the "{" and what follows are then
      // read as ordinary text.
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      append_group(out, r.substr(i + 2, close - i - 2), regex, scratch, subject);
      i = close + 1;
    } else {
      // Takes the longest name it can: "$1x" asks for a group called "1x", and "${1}x" is the way
      // to write group 1 followed by an x.
      size_t end = i + 1;
      while (end < r.size() && is_name_char(r[end])) ++end;
      if (end == i + 1) {
        out += '$';
        ++i;
        continue;
      }
      append_group(out, r.substr(i + 1, end - i - 1), regex, scratch, subject);
      i = end;
    }
  }
  return out;
}

ReplacedText replace_all(const Regex& regex, std::string_view text, std::string_view replacement,
                         bool expand) {
  RegexScratch scratch(regex);
  std::string out;
  uint64_t count = 0;
  size_t copied = 0;
  for_each_match(regex, text, scratch, [&](RegexSpan m) {
    // `copied` is the end of the previous match. Replacing "-x" by "Y" in "a-x -x" with whole
    // words matches 1 to 3: "a" is copied, "Y" added, and the tail from 3 on, " -x", follows after
    // the loop.
    out.append(text.substr(copied, m.start - copied));
    if (expand) {
      out += expand_replacement(replacement, regex, scratch, text);
    } else {
      out.append(replacement);
    }
    copied = m.end;
    ++count;
    return true;
  });
  if (scratch.limit_hit()) return {.text = {}, .count = count, .limit_hit = true};
  out.append(text.substr(copied));
  return {.text = std::move(out), .count = count, .limit_hit = false};
}

}  // namespace uvo
