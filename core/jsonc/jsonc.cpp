/*
 * Handles JSON with comments and trailing commas in two separate ways. jsonc_to_json copies the
 * text in one pass, leaving out comments and blanking trailing commas. jsonc_object_members works
 * on tokens instead and reports where the top-level members lie, as byte offsets into the text it
 * was given. Both step over strings with string_end, so comment marks, commas and brackets inside
 * a string are not taken for syntax.
 */
#include "core/jsonc/jsonc.hpp"

#include <nlohmann/json.hpp>

namespace uvo {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The end (exclusive) of the string starting with the quote at `i`; the text's end when the
// string is not closed.
size_t string_end(std::string_view t, size_t i) {
  size_t j = i + 1;
  while (j < t.size()) {
    if (t[j] == '\\') {
      // Steps over the escaped character too, so the quote in \" does not close the string. A
      // backslash at the very end takes j past the text, and the return below still gives the
      // text's size.
      j += 2;
      continue;
    }
    if (t[j] == '"') return j + 1;
    ++j;
  }
  return t.size();
}

enum class Kind { String, Punct, Scalar };

// A half-open byte range of the text, which is needed again to read the token's characters.
struct Token {
  size_t start, end;
  Kind kind;
};

bool is_punct(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}

std::vector<Token> tokenize(std::string_view t) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (is_space(c)) {
      ++i;
    } else if (t.compare(i, 3, "\xEF\xBB\xBF") == 0) {
      i += 3;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      size_t nl = t.find('\n', i + 2);
      i = nl == std::string_view::npos ? t.size() : nl;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t close = t.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
    } else if (c == '"') {
      size_t end = string_end(t, i);
      out.push_back({i, end, Kind::String});
      i = end;
    } else if (is_punct(c)) {
      out.push_back({i, i + 1, Kind::Punct});
      ++i;
    } else if (c == '/') {
      // A slash that opens no comment needs its own branch: the run below stops at a slash, so it
      // would yield an empty token and never advance.
      out.push_back({i, i + 1, Kind::Scalar});
      ++i;
    } else {
      size_t j = i;
      while (j < t.size() && !is_space(t[j]) && t[j] != '"' && t[j] != '/' && !is_punct(t[j])) ++j;
      out.push_back({i, j, Kind::Scalar});
      i = j;
    }
  }
  return out;
}

}  // namespace

std::string jsonc_to_json(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::optional<size_t> pending;  // output position of the last comma
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (is_space(c)) {
      out += c;
      ++i;
    } else if (c == '"') {
      size_t end = string_end(t, i);
      out.append(t.substr(i, end - i));
      i = end;
      pending.reset();
    } else if (c == ',') {
      pending = out.size();
      out += c;
      ++i;
    } else if (c == ']' || c == '}') {
      // Only spaces and comments came since that comma, as anything else resets pending. For "[1,
      // ]" the comma at output position 2 becomes a space, giving "[1  ]".
      if (pending) out[*pending] = ' ';
      pending.reset();
      out += c;
      ++i;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
      size_t nl = t.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      // A carriage return right before the line feed goes with the comment.
      i = nl;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t close = t.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
    } else {
      out += c;
      ++i;
      pending.reset();
    }
  }
  return out;
}

std::optional<JsoncObject> jsonc_object_members(std::string_view t) {
  std::vector<Token> tokens = tokenize(t);
  // False past the last token, so callers may look ahead without checking the bounds first.
  auto is = [&](size_t k, char c) {
    return k < tokens.size() && tokens[k].kind == Kind::Punct && t[tokens[k].start] == c;
  };
  if (!is(0, '{')) return std::nullopt;
  JsoncObject result;
  size_t k = 1;
  for (;;) {
    if (k >= tokens.size()) return std::nullopt;
    if (is(k, '}')) {
      result.close_offset = tokens[k].start;
      return result;
    }
    if (is(k, ',')) {
      ++k;
      continue;
    }
    // The last test makes sure a value token exists before it is read at k + 2.
    if (tokens[k].kind != Kind::String || !is(k + 1, ':') || k + 2 >= tokens.size())
      return std::nullopt;
    const Token& name = tokens[k];
    std::string key;
    try {
      auto decoded = nlohmann::json::parse(t.substr(name.start, name.end - name.start));
      if (!decoded.is_string()) return std::nullopt;
      key = decoded.get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    size_t v = k + 2;
    const Token& first = tokens[v];
    size_t value_end;
    if (first.kind == Kind::Punct && (t[first.start] == '{' || t[first.start] == '[')) {
      int depth = 0;
      size_t j = v;
      for (; j < tokens.size(); ++j) {
        // Brackets inside strings belong to String tokens, so they never change the depth.
        if (tokens[j].kind != Kind::Punct) continue;
        char p = t[tokens[j].start];
        if (p == '{' || p == '[') ++depth;
        if (p == '}' || p == ']') --depth;
        if (depth == 0) break;
      }
      if (j >= tokens.size()) return std::nullopt;
      value_end = tokens[j].end;
      v = j;
    } else if (first.kind == Kind::Punct) {
      return std::nullopt;
    } else {
      value_end = first.end;
    }
    // In {"a": [1], "b":2} the first member's name starts at 1 and its value at 6; the value ends
    // at 9, and member_end moves to 10 to take in the comma.
    JsoncMember member{std::move(key), name.start, first.start, value_end, value_end};
    k = v + 1;
    if (is(k, ',')) {
      member.member_end = tokens[k].end;
      ++k;
    }
    result.members.push_back(std::move(member));
  }
}

}  // namespace uvo
