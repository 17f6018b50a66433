/*
 * Applies setting records to the text of a commented JSON object by cutting, replacing or
 * inserting at the offsets jsonc_object_members reports. Every change shifts the text behind it,
 * so edit_settings_text reads the members again for each record, and the helpers must get offsets
 * that belong to the text as it is now. Values pass through value_text, which lays them out for a
 * member one level deep. The text is edited in memory and returned; nothing here touches a file.
 */
#include "app/sync/settings_edit.hpp"

#include "core/jsonc/jsonc.hpp"

namespace uvo::sync {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string rtrim(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool has_content(std::string_view s) { return !trim_view(s).empty(); }

// `depth` is the level of the bracket that closes this value. The first line gets no indent, since
// the caller has already written the indent or key before it. Empty arrays and objects take the
// last branch and stay on one line.
void write_pretty(std::string& out, const nlohmann::json& v, size_t depth) {
  std::string inner(2 * (depth + 1), ' ');
  std::string outer(2 * depth, ' ');
  if (v.is_array() && !v.empty()) {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += inner;
      write_pretty(out, v[i], depth + 1);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += outer + "]";
  } else if (v.is_object() && !v.empty()) {
    out += "{\n";
    size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      out += inner + canonical_json(nlohmann::json(it.key())) + ": ";
      write_pretty(out, it.value(), depth + 1);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += outer + "}";
  } else {
    out += canonical_json(v);
  }
}

// A list without nested arrays or objects goes on one line, as in ["x", "y"]; an empty one gives
// []. Other values use the pretty form.
std::string value_text(const nlohmann::json& data) {
  if (data.is_array()) {
    bool flat = true;
    for (const auto& e : data)
      if (e.is_array() || e.is_object()) flat = false;
    if (flat) {
      std::string out = "[";
      for (size_t i = 0; i < data.size(); ++i) out += (i ? ", " : "") + compact_json_text(data[i]);
      return out + "]";
    }
  }
  std::string pretty = pretty_json_text(data), out;
  for (char c : pretty) {
    out += c;
    // The pretty text counts its indents from column zero, but the member sits two spaces in, so
    // each line after the first is shifted by two. Line feeds inside strings are escaped in JSON,
    // so only layout is touched.
    if (c == '\n') out += "  ";
  }
  return out;
}

// Takes out the whole line when the member has it to itself, along with a "//" comment behind it.
// If something else shares the line, only the member and the blanks after it go: { "a": 1,  "b": 2
// } without "a" becomes { "b": 2 }.
void remove_member(std::string& text, const JsoncMember& m) {
  // With key_start at 0 the subtraction would wrap around and search the whole text.
  size_t nl = m.key_start == 0 ? std::string::npos : text.rfind('\n', m.key_start - 1);
  size_t line_start = nl == std::string::npos ? 0 : nl + 1;
  // Searching from the member's end and not its start makes the cut cover a value that spans
  // several lines.
  size_t line_end = text.find('\n', m.member_end);
  if (line_end == std::string::npos) line_end = text.size();
  std::string_view lead = trim_view(std::string_view(text).substr(line_start, m.key_start - line_start));
  std::string_view rest = trim_view(std::string_view(text).substr(m.member_end, line_end - m.member_end));
  bool comment_after = rest.size() >= 2 && rest.substr(0, 2) == "//";
  if (!lead.empty() || (!rest.empty() && !comment_after)) {
    size_t stop = m.member_end;
    while (stop < text.size() && (text[stop] == ' ' || text[stop] == '\t')) ++stop;
    text.erase(m.key_start, stop - m.key_start);
  } else {
    size_t stop = line_end < text.size() ? line_end + 1 : text.size();
    text.erase(line_start, stop - line_start);
  }
}

// The first "//" outside a string literal, or npos.
size_t line_comment_at(std::string_view line) {
  bool in_string = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not close the string. Slashes within a
      // string, as in "a//b", are then not taken for a comment.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      return i;
    }
  }
  return std::string_view::npos;
}

// `close` is the offset of the closing brace. The new member goes on its own line before it, and
// the work lies in placing the comma after the preceding member and not inside a comment that
// follows it.
void insert_member(std::string& text, size_t close, const std::string& id, const std::string& value) {
  std::string head = rtrim(std::string_view(text).substr(0, close));
  size_t nl = head.rfind('\n');
  std::string prior = nl == std::string::npos ? std::string() : head.substr(0, nl + 1);
  std::string last = nl == std::string::npos ? head : head.substr(nl + 1);
  size_t slash = line_comment_at(last);
  std::string code = slash == std::string::npos ? last : last.substr(0, slash);
  bool code_has = has_content(code);
  // The last code before the brace: from the last line if it has any, else from the lines above.
  // If it ends in "," or "{", no comma is needed.
  std::string tail = code_has ? rtrim(code) : rtrim(prior);
  std::string prefix;
  if (!tail.empty() && (tail.back() == ',' || tail.back() == '{')) {
    prefix = head;
  } else if (code_has && slash != std::string::npos) {
    std::string code_trim = rtrim(code);
    // The comma goes between code and comment: "a": 1 // note becomes "a": 1, // note.
    prefix = prior + code_trim + "," + last.substr(code_trim.size());
  } else if (code_has) {
    prefix = head + ",";
  } else {
    // The last line is only a comment, so the comma goes to the end of the text above it and the
    // comment line follows unchanged.
    std::string prior_trim = rtrim(prior);
    prefix = prior_trim + "," + head.substr(prior_trim.size());
  }
  text = prefix + "\n  " + canonical_json(nlohmann::json(id)) + ": " + value + "\n" + text.substr(close);
}

}  // namespace

std::string pretty_json_text(const nlohmann::json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

std::string compact_json_text(const nlohmann::json& value) { return canonical_json(value); }

// Records are applied in order, each to the result of the one before. With no records the text
// comes back without being read.
std::optional<std::string> edit_settings_text(std::string text, const std::vector<Record>& settings) {
  bool all_read = true;
  for (const Record& r : settings) {
    auto object = jsonc_object_members(text);
    if (!object) {
      all_read = false;
      continue;
    }
    if (r.deleted) {
      // Backwards, so that removing one duplicate leaves the offsets of those before it valid.
      for (auto it = object->members.rbegin(); it != object->members.rend(); ++it)
        if (it->key == r.id) remove_member(text, *it);
      continue;
    }
    std::string value = value_text(r.data);
    const JsoncMember* found = nullptr;
    for (const auto& m : object->members)
      if (m.key == r.id) found = &m;
    if (found) text.replace(found->value_start, found->value_end - found->value_start, value);
    else insert_member(text, object->close_offset, r.id, value);
  }
  if (!all_read) return std::nullopt;
  return text;
}

}  // namespace uvo::sync
