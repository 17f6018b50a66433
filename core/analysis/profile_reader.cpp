#include "core/analysis/profile_reader.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "core/text/excerpt.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

// A profile's JSON, parsed once with the byte range of every value. Parsing stops at the first
// syntax error; the values read up to it stay, the containers around it marked incomplete, so
// the record readers, walking in text order, meet their own errors before the syntax error
// exactly when they would have met them first.
struct Member;
struct Node {
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object, Broken };
  Kind kind = Kind::Broken;
  bool flag = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
  size_t start = 0;  // first byte
  size_t end = 0;    // after the last byte
  bool incomplete = false;
};
struct Member {
  std::string key;
  size_t key_end = 0;  // after the name's closing quote and the white space after it
  Node value;
};

bool broken(const Node& n) { return n.kind == Node::Kind::Broken || n.incomplete; }

// A failure and the byte index the reader had consumed when it found it; no index while reading
// a buffered value (the index of the value's end is filled in when the failure leaves it).
struct ReadError {
  std::string message;
  std::optional<size_t> at;
};

constexpr int kMaxOpen = 128;  // opening the 128th array or object fails

class TreeParser {
 public:
  explicit TreeParser(std::string_view text) : t_(text) {}

  Node parse() {
    Node top;
    if (value(top)) {
      skip_ws();
      if (i_ < t_.size()) tail_ = ReadError{"trailing characters", i_ + 1};
    }
    return top;
  }
  const std::optional<ReadError>& error() const { return error_; }
  const std::optional<ReadError>& tail() const { return tail_; }

 private:
  void fail_at(const char* message, size_t at) {
    if (!error_) error_ = ReadError{message, at};
  }
  // The position of the character looked at but not taken.
  void fail_peek(const char* message) { fail_at(message, std::min(t_.size(), i_ + 1)); }
  void fail_here(const char* message) { fail_at(message, i_); }
  bool eof() const { return i_ >= t_.size(); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }

  bool value(Node& n) {
    skip_ws();
    n.start = i_;
    bool ok = false;
    if (eof()) {
      fail_peek("EOF while parsing a value");
    } else {
      char c = t_[i_];
      if (c == '"') {
        ++i_;
        ok = string(n.text);
        if (ok) n.kind = Node::Kind::String;
      } else if (c == '-' || digit(c)) {
        ok = number(n);
      } else if (c == 't' || c == 'f' || c == 'n') {
        ok = ident(c == 't' ? "true" : c == 'f' ? "false" : "null");
        if (ok) {
          n.kind = c == 'n' ? Node::Kind::Null : Node::Kind::Bool;
          n.flag = c == 't';
        }
      } else if (c == '[' || c == '{') {
        if (--open_ == 0) {
          fail_peek("recursion limit exceeded");
        } else {
          ++i_;
          ok = c == '[' ? array(n) : object(n);
          if (!ok) n.incomplete = true;
        }
        ++open_;
      } else {
        fail_peek("expected value");
      }
    }
    n.end = i_;
    return ok;
  }

  bool ident(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (eof()) {
        fail_here("EOF while parsing a value");
        return false;
      }
      if (t_[i_++] != word[k]) {
        fail_here("expected ident");
        return false;
      }
    }
    return true;
  }

  bool number(Node& n) {
    size_t s = i_;
    bool negative = t_[i_] == '-';
    if (negative) ++i_;
    if (eof()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    if (t_[i_] == '0') {
      ++i_;
      if (!eof() && digit(t_[i_])) {
        fail_peek("invalid number");
        return false;
      }
    } else if (digit(t_[i_])) {
      while (!eof() && digit(t_[i_])) ++i_;
    } else {
      ++i_;
      fail_here("invalid number");
      return false;
    }
    bool fractional = false;
    auto digits = [&]() {
      if (eof()) {
        fail_here("EOF while parsing a value");
        return false;
      }
      if (!digit(t_[i_])) {
        fail_peek("invalid number");
        return false;
      }
      while (!eof() && digit(t_[i_])) ++i_;
      return true;
    };
    if (!eof() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
      fractional = true;
    }
    if (!eof() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!eof() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
      fractional = true;
    }
    std::string_view lexeme = t_.substr(s, i_ - s);
    if (!fractional) {
      if (!negative) {
        uint64_t u = 0;
        auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), u);
        if (ec == std::errc() && p == lexeme.data() + lexeme.size()) {
          n.kind = Node::Kind::UInt;
          n.u = u;
          return true;
        }
      } else {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
        if (ec == std::errc() && p == lexeme.data() + lexeme.size()) {
          n.kind = Node::Kind::Int;
          n.i = v;
          return true;
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (ec != std::errc() || std::isinf(d)) {
      fail_here("number out of range");
      return false;
    }
    n.kind = Node::Kind::Float;
    n.f = d;
    return true;
  }

  bool hex4(uint32_t& out) {
    if (i_ + 4 > t_.size()) {
      i_ = t_.size();
      fail_here("EOF while parsing a string");
      return false;
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      uint32_t v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else {
        fail_here("invalid escape");
        return false;
      }
      out = out * 16 + v;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (eof()) {
      fail_here("EOF while parsing a string");
      return false;
    }
    char c = t_[i_++];
    switch (c) {
      case '"': case '\\': case '/': out += c; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: fail_here("invalid escape"); return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (eof() || t_[i_] != '\\') {
        fail_here("lone leading surrogate in hex escape");
        return false;
      }
      ++i_;
      if (eof() || t_[i_] != 'u') {
        if (!eof()) ++i_;
        fail_here("unexpected end of hex escape");
        return false;
      }
      ++i_;
      uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        fail_here("lone leading surrogate in hex escape");
        return false;
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      fail_here("invalid unicode code point");
      return false;
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  bool string(std::string& out) {
    for (;;) {
      size_t run = i_;
      while (i_ < t_.size() && t_[i_] != '"' && t_[i_] != '\\' &&
             static_cast<unsigned char>(t_[i_]) >= 0x20)
        ++i_;
      out.append(t_.substr(run, i_ - run));
      if (eof()) {
        fail_here("EOF while parsing a string");
        return false;
      }
      char c = t_[i_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
  }

  bool array(Node& n) {
    n.kind = Node::Kind::Array;
    skip_ws();
    if (eof()) {
      fail_peek("EOF while parsing a list");
      return false;
    }
    if (t_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      n.items.emplace_back();
      if (!value(n.items.back())) return false;
      skip_ws();
      if (eof()) {
        fail_peek("EOF while parsing a list");
        return false;
      }
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') {
        fail_peek("expected `,` or `]`");
        return false;
      }
      ++i_;
      skip_ws();
      if (!eof() && t_[i_] == ']') {
        fail_peek("trailing comma");
        return false;
      }
    }
  }

  bool object(Node& n) {
    n.kind = Node::Kind::Object;
    skip_ws();
    if (eof()) {
      fail_peek("EOF while parsing an object");
      return false;
    }
    if (t_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (t_[i_] != '"') {
        fail_peek("key must be a string");
        return false;
      }
      ++i_;
      Member m;
      if (!string(m.key)) return false;
      skip_ws();
      m.key_end = i_;
      m.value.start = i_;
      if (eof() || t_[i_] != ':') {
        fail_peek(eof() ? "EOF while parsing an object" : "expected `:`");
        n.members.push_back(std::move(m));
        return false;
      }
      ++i_;
      bool ok = value(m.value);
      n.members.push_back(std::move(m));
      if (!ok) return false;
      skip_ws();
      if (eof()) {
        fail_peek("EOF while parsing an object");
        return false;
      }
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      if (t_[i_] != ',') {
        fail_peek("expected `,` or `}`");
        return false;
      }
      ++i_;
      skip_ws();
      if (eof()) {
        fail_peek("EOF while parsing a value");
        return false;
      }
      if (t_[i_] == '}') {
        fail_peek("trailing comma");
        return false;
      }
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  int open_ = kMaxOpen;
  std::optional<ReadError> error_;
  std::optional<ReadError> tail_;
};

// ---- reading records from the parsed values ----

struct ReaderState {
  std::string_view text;
  const std::optional<ReadError>* syntax;
};

struct Cx {
  const ReaderState* st;
  bool buffered = false;
};

template <class T>
using R = std::expected<T, ReadError>;
using Err = std::optional<ReadError>;

std::unexpected<ReadError> syntax_error(Cx cx) {
  if (*cx.st->syntax) return std::unexpected(**cx.st->syntax);
  return std::unexpected(ReadError{"EOF while parsing a value", cx.st->text.size()});
}

std::unexpected<ReadError> fail_at(Cx cx, std::string message, size_t at) {
  if (cx.buffered) return std::unexpected(ReadError{std::move(message), std::nullopt});
  return std::unexpected(ReadError{std::move(message), at});
}

// A text as the reader's messages quote it: between double quotes, with escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.flag ? "boolean `true`" : "boolean `false`";
    case Node::Kind::UInt: return fmt::format("integer `{}`", n.u);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.i);
    case Node::Kind::Float: return fmt::format("floating point `{}`", float_text(n.f));
    case Node::Kind::String: return "string " + debug_quoted(n.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    case Node::Kind::Broken: break;
  }
  return "value";
}

std::unexpected<ReadError> invalid_type(Cx cx, const Node& n, std::string_view expected) {
  // Scalars are read whole before they are judged; containers are judged at their bracket.
  bool container = n.kind == Node::Kind::Array || n.kind == Node::Kind::Object;
  return fail_at(cx, fmt::format("invalid type: {}, expected {}", describe(n), expected),
                 container ? n.start : n.end);
}

template <class X>
Err put(R<X> r, X& out) {
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

R<std::string> read_text(const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Broken) return syntax_error(cx);
  if (n.kind != Node::Kind::String) return invalid_type(cx, n, "a string");
  return n.text;
}

R<bool> read_flag(const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Broken) return syntax_error(cx);
  if (n.kind != Node::Kind::Bool) return invalid_type(cx, n, "a boolean");
  return n.flag;
}

R<std::optional<std::string>> read_optional_text(const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Null) return std::optional<std::string>();
  auto r = read_text(n, cx);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*r));
}

R<std::optional<bool>> read_optional_flag(const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Null) return std::optional<bool>();
  auto r = read_flag(n, cx);
  if (!r) return std::unexpected(r.error());
  return std::optional<bool>(*r);
}

template <class T, class F>
R<std::vector<T>> read_list(const Node& n, Cx cx, F&& element) {
  if (n.kind == Node::Kind::Broken) return syntax_error(cx);
  if (n.kind != Node::Kind::Array) return invalid_type(cx, n, "a sequence");
  std::vector<T> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    R<T> r = element(item, cx);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  if (n.incomplete) return syntax_error(cx);
  return out;
}

R<std::vector<std::string>> read_texts(const Node& n, Cx cx) {
  return read_list<std::string>(n, cx, read_text);
}

Json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.flag;
    case Node::Kind::UInt: return n.u;
    case Node::Kind::Int: return n.i;
    case Node::Kind::Float: return n.f;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      Json out = Json::array();
      for (const Node& item : n.items) out.push_back(to_json(item));
      return out;
    }
    case Node::Kind::Object: {
      // Members in the byte order of their names; a repeated name keeps its last value.
      std::map<std::string_view, const Node*> sorted;
      for (const Member& m : n.members) sorted[m.key] = &m.value;
      Json out = Json::object();
      for (const auto& [key, value] : sorted) out[std::string(key)] = to_json(*value);
      return out;
    }
    case Node::Kind::Broken: break;
  }
  return nullptr;
}

R<Json> read_any(const Node& n, Cx cx) {
  if (broken(n)) return syntax_error(cx);
  return to_json(n);
}

// A value that the reader buffers before it picks its form: a failure found inside carries no
// position of its own and takes the one the reader reaches just past the value.
template <class T, class F>
R<T> read_buffered(const Node& n, Cx cx, F&& read) {
  if (broken(n)) return syntax_error(cx);
  if (cx.buffered) return read(cx);
  Cx inner = cx;
  inner.buffered = true;
  R<T> r = read(inner);
  if (!r && !r.error().at) {
    std::string_view t = cx.st->text;
    size_t at = n.end;
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
    if (at < t.size() && (t[at] == '}' || t[at] == ']')) ++at;
    r.error().at = at;
  }
  return r;
}

R<std::vector<std::string>> read_one_or_many(const Node& n, Cx cx) {
  return read_buffered<std::vector<std::string>>(n, cx, [&](Cx) -> R<std::vector<std::string>> {
    if (n.kind == Node::Kind::String) return std::vector<std::string>{n.text};
    if (n.kind == Node::Kind::Array) {
      std::vector<std::string> out;
      bool all_texts = true;
      for (const Node& item : n.items) {
        if (item.kind != Node::Kind::String) {
          all_texts = false;
          break;
        }
        out.push_back(item.text);
      }
      if (all_texts) return out;
    }
    return std::unexpected(
        ReadError{"data did not match any variant of untagged enum OneOrMany", std::nullopt});
  });
}

R<std::vector<std::pair<std::string, std::string>>> read_pairs(const Node& n, Cx cx) {
  using Pair = std::pair<std::string, std::string>;
  return read_list<Pair>(n, cx, [](const Node& item, Cx c) -> R<Pair> {
    if (item.kind == Node::Kind::Broken) return syntax_error(c);
    if (item.kind != Node::Kind::Array) return invalid_type(c, item, "a tuple of size 2");
    Pair out;
    for (size_t k = 0; k < 2; ++k) {
      if (k >= item.items.size()) {
        if (item.incomplete) return syntax_error(c);
        return fail_at(c, fmt::format("invalid length {}, expected a tuple of size 2", k), item.end);
      }
      auto text = read_text(item.items[k], c);
      if (!text) return std::unexpected(text.error());
      (k == 0 ? out.first : out.second) = std::move(*text);
    }
    if (item.items.size() > 2)
      return fail_at(c, fmt::format("invalid length {}, expected 2 elements in sequence",
                                    item.items.size()),
                     item.end);
    if (item.incomplete) return syntax_error(c);
    return out;
  });
}

// ---- the record tables ----

// One key of a record: its exact text, whether it is required, and how its value is read.
template <class T>
struct Key {
  const char* name;
  bool required;
  std::function<Err(const Node&, Cx, T&)> read;
};

template <class T>
struct Table {
  std::string expected;  // "struct SectionRule"
  std::vector<Key<T>> keys;
};

template <class T>
R<T> read_object_form(const Table<T>& table, const Node& n, Cx cx, T out) {
  std::vector<bool> seen(table.keys.size());
  for (const Member& m : n.members) {
    size_t k = 0;
    while (k < table.keys.size() && m.key != table.keys[k].name) ++k;
    if (k == table.keys.size()) {
      if (broken(m.value)) return syntax_error(cx);
      continue;
    }
    if (seen[k]) return fail_at(cx, fmt::format("duplicate field `{}`", m.key), m.key_end);
    seen[k] = true;
    if (Err e = table.keys[k].read(m.value, cx, out)) return std::unexpected(std::move(*e));
  }
  if (n.incomplete) return syntax_error(cx);
  for (size_t k = 0; k < table.keys.size(); ++k)
    if (table.keys[k].required && !seen[k])
      return fail_at(cx, fmt::format("missing field `{}`", table.keys[k].name), n.end);
  return out;
}

// The positional form over `items` (for a tagged record, the elements after the tag).
template <class T>
R<T> read_positional_form(const Table<T>& table, std::span<const Node> items, const Node& n,
                          Cx cx, T out) {
  size_t count = table.keys.size();
  for (size_t k = 0; k < count; ++k) {
    if (k < items.size()) {
      if (Err e = table.keys[k].read(items[k], cx, out)) return std::unexpected(std::move(*e));
      continue;
    }
    if (n.incomplete) return syntax_error(cx);
    if (table.keys[k].required)
      return fail_at(cx,
                     fmt::format("invalid length {}, expected {} with {} elements", k,
                                 table.expected, count),
                     n.end);
  }
  if (items.size() > count) {
    if (cx.buffered)
      return fail_at(cx,
                     fmt::format("invalid length {}, expected {} element{} in sequence",
                                 items.size(), count, count == 1 ? "" : "s"),
                     n.end);
    return fail_at(cx, "trailing characters", items[count].start + 1);
  }
  if (n.incomplete) {
    const ReadError& e = **cx.st->syntax;
    if (e.message == "expected `,` or `]`")
      return std::unexpected(ReadError{"trailing characters", e.at});
    return syntax_error(cx);
  }
  return out;
}

template <class T>
R<T> read_record(const Table<T>& table, const Node& n, Cx cx, T out = T{}) {
  if (n.kind == Node::Kind::Broken) return syntax_error(cx);
  if (n.kind == Node::Kind::Object) return read_object_form(table, n, cx, std::move(out));
  if (n.kind == Node::Kind::Array)
    return read_positional_form(table, std::span<const Node>(n.items), n, cx, std::move(out));
  return invalid_type(cx, n, table.expected);
}

template <class T>
R<std::optional<T>> read_optional_record(const Table<T>& table, const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Null) return std::optional<T>();
  auto r = read_record(table, n, cx);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

template <class T>
R<std::vector<T>> read_records(const Table<T>& table, const Node& n, Cx cx) {
  return read_list<T>(n, cx, [&](const Node& item, Cx c) { return read_record(table, item, c); });
}

// Key builders for the value forms, so each table row reads as its Part's table does.
template <class T, class V>
Key<T> text_key(const char* name, bool required, V T::*member) {
  return {name, required, [member](const Node& n, Cx cx, T& o) {
            if constexpr (std::is_same_v<V, std::string>) return put(read_text(n, cx), o.*member);
            else return put(read_optional_text(n, cx), o.*member);
          }};
}
template <class T, class V>
Key<T> flag_key(const char* name, V T::*member) {
  return {name, false, [member](const Node& n, Cx cx, T& o) {
            if constexpr (std::is_same_v<V, bool>) return put(read_flag(n, cx), o.*member);
            else return put(read_optional_flag(n, cx), o.*member);
          }};
}
template <class T>
Key<T> texts_key(const char* name, bool required, std::vector<std::string> T::*member) {
  return {name, required,
          [member](const Node& n, Cx cx, T& o) { return put(read_texts(n, cx), o.*member); }};
}
template <class T>
Key<T> any_key(const char* name, bool required, Json T::*member) {
  return {name, required,
          [member](const Node& n, Cx cx, T& o) { return put(read_any(n, cx), o.*member); }};
}

const Table<Condition>& condition_table() {
  static const Table<Condition> table{
      "struct Condition",
      {text_key("fact", false, &Condition::fact), text_key("section", false, &Condition::section),
       text_key("field", false, &Condition::field), text_key("name", false, &Condition::name),
       text_key("is", false, &Condition::is), text_key("not", false, &Condition::is_not),
       flag_key("empty", &Condition::empty), text_key("matches", false, &Condition::matches),
       text_key("atLeast", false, &Condition::at_least),
       text_key("below", false, &Condition::below), text_key("file", false, &Condition::file),
       flag_key("exists", &Condition::exists)}};
  return table;
}

template <class T>
Key<T> when_key(const char* name, bool required, std::vector<Condition> T::*member) {
  return {name, required, [member](const Node& n, Cx cx, T& o) {
            return put(read_records(condition_table(), n, cx), o.*member);
          }};
}

const Table<JsonAt>& json_at_table() {
  static const Table<JsonAt> table{"struct JsonAt",
                                   {text_key("file", true, &JsonAt::file),
                                    text_key("pointer", true, &JsonAt::pointer),
                                    text_key("join", false, &JsonAt::join)}};
  return table;
}

const Table<RegexAt>& regex_at_table() {
  static const Table<RegexAt> table{
      "struct RegexAt",
      {text_key("file", true, &RegexAt::file), text_key("regex", true, &RegexAt::regex)}};
  return table;
}

const Table<LockAt>& lock_at_table() {
  static const Table<LockAt> table{"struct LockAt",
                                   {text_key("file", true, &LockAt::file),
                                    texts_key("lists", false, &LockAt::lists),
                                    text_key("name", false, &LockAt::name)}};
  return table;
}

const Table<Detect>& detect_table() {
  static const Table<Detect> table{
      "struct Detect",
      {texts_key("files", false, &Detect::files),
       {"json", false,
        [](const Node& n, Cx cx, Detect& o) {
          return put(read_records(json_at_table(), n, cx), o.json);
        }},
       {"regex", false,
        [](const Node& n, Cx cx, Detect& o) {
          return put(read_records(regex_at_table(), n, cx), o.regex);
        }},
       {"any", false,
        [](const Node& n, Cx cx, Detect& o) {
          return put(read_records(detect_table(), n, cx), o.any);
        }},
       {"unless", false, [](const Node& n, Cx cx, Detect& o) -> Err {
          auto r = read_optional_record(detect_table(), n, cx);
          if (!r) return std::move(r.error());
          o.unless = *r ? std::make_shared<Detect>(std::move(**r)) : nullptr;
          return std::nullopt;
        }}}};
  return table;
}

const Table<ValueRule>& value_rule_table() {
  static const Table<ValueRule> table{
      "struct ValueRule",
      {{"env", false,
        [](const Node& n, Cx cx, ValueRule& o) { return put(read_one_or_many(n, cx), o.env); }},
       {"json", false,
        [](const Node& n, Cx cx, ValueRule& o) {
          return put(read_optional_record(json_at_table(), n, cx), o.json);
        }},
       {"lock", false,
        [](const Node& n, Cx cx, ValueRule& o) {
          return put(read_optional_record(lock_at_table(), n, cx), o.lock);
        }},
       {"regex", false,
        [](const Node& n, Cx cx, ValueRule& o) {
          return put(read_optional_record(regex_at_table(), n, cx), o.regex);
        }},
       text_key("template", false, &ValueRule::template_text),
       text_key("exists", false, &ValueRule::exists), when_key("when", false, &ValueRule::when),
       {"value", false, [](const Node& n, Cx cx, ValueRule& o) -> Err {
          auto r = read_any(n, cx);
          if (!r) return std::move(r.error());
          if (r->is_null()) o.value.reset();
          else o.value = std::move(*r);
          return std::nullopt;
        }}}};
  return table;
}

template <class T>
Key<T> value_rules_key(const char* name, bool required, std::vector<ValueRule> T::*member) {
  return {name, required, [member](const Node& n, Cx cx, T& o) {
            return put(read_records(value_rule_table(), n, cx), o.*member);
          }};
}

const Table<FactRule>& fact_table() {
  static const Table<FactRule> table{
      "struct FactRule",
      {text_key("id", true, &FactRule::id), any_key("label", false, &FactRule::label),
       value_rules_key("from", true, &FactRule::from), flag_key("hidden", &FactRule::hidden)}};
  return table;
}

const Table<WarningRule>& warning_table() {
  static const Table<WarningRule> table{
      "struct WarningRule",
      {text_key("level", false, &WarningRule::level), when_key("when", true, &WarningRule::when),
       any_key("message", true, &WarningRule::message)}};
  return table;
}

const Table<FieldRule>& field_rule_table();

R<FieldRules> read_field_map(const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Broken) return syntax_error(cx);
  if (n.kind != Node::Kind::Object) return invalid_type(cx, n, "a map");
  FieldRules out;
  for (const Member& m : n.members) {
    auto rule = read_record(field_rule_table(), m.value, cx);
    if (!rule) return std::unexpected(std::move(rule.error()));
    out.insert_or_assign(m.key, std::move(*rule));
  }
  if (n.incomplete) return syntax_error(cx);
  return out;
}

template <class T>
Key<T> fields_key(FieldRules T::*member) {
  return {"fields", false,
          [member](const Node& n, Cx cx, T& o) { return put(read_field_map(n, cx), o.*member); }};
}

const Table<FieldRule>& field_rule_table() {
  using F = FieldRule;
  static const Table<FieldRule> table{
      "struct FieldRule",
      {text_key("regex", false, &F::regex), text_key("flags", false, &F::flags),
       text_key("template", false, &F::template_text), flag_key("all", &F::all),
       text_key("split", false, &F::split), text_key("path", false, &F::path),
       texts_key("strip", false, &F::strip), texts_key("suffix", false, &F::suffix),
       text_key("sep", false, &F::sep), text_key("from", false, &F::from),
       text_key("transform", false, &F::transform), texts_key("drop", false, &F::drop),
       {"replace", false, [](const Node& n, Cx cx, F& o) { return put(read_pairs(n, cx), o.replace); }},
       flag_key("unique", &F::unique), flag_key("whole", &F::whole),
       text_key("compose", false, &F::compose), text_key("fact", false, &F::fact),
       text_key("pointer", false, &F::pointer), flag_key("keys", &F::keys),
       text_key("enclosing", false, &F::enclosing),
       {"or", false, [](const Node& n, Cx cx, F& o) -> Err {
          auto r = read_optional_record(field_rule_table(), n, cx);
          if (!r) return std::move(r.error());
          o.or_rule = *r ? std::make_shared<FieldRule>(std::move(**r)) : nullptr;
          return std::nullopt;
        }}}};
  return table;
}

R<NameRule> read_name_rule(const Node& n, Cx cx) {
  return read_buffered<NameRule>(n, cx, [&](Cx inner) -> R<NameRule> {
    if (n.kind == Node::Kind::String) return NameRule(n.text);
    auto rule = read_record(field_rule_table(), n, inner);
    if (rule) return NameRule(std::move(*rule));
    return std::unexpected(
        ReadError{"data did not match any variant of untagged enum NameRule", std::nullopt});
  });
}

const Table<FilesSource>& files_table() {
  using S = FilesSource;
  static const Table<S> table{
      "struct variant SourceRule::Files",
      {texts_key("include", true, &S::include), texts_key("exclude", false, &S::exclude),
       text_key("match", false, &S::match), text_key("skip", false, &S::skip),
       flag_key("read", &S::read),
       {"name", false,
        [](const Node& n, Cx cx, S& o) {
          return put(read_optional_record(field_rule_table(), n, cx), o.name);
        }},
       fields_key(&S::fields), text_key("line", false, &S::line)}};
  return table;
}

const Table<MatchesSource>& matches_table() {
  using S = MatchesSource;
  static const Table<S> table{
      "struct variant SourceRule::Matches",
      {texts_key("include", true, &S::include), texts_key("exclude", false, &S::exclude),
       text_key("regex", true, &S::regex), text_key("flags", false, &S::flags),
       text_key("name", false, &S::name), fields_key(&S::fields)}};
  return table;
}

const Table<EnvSource>& env_table() {
  using S = EnvSource;
  static const Table<S> table{
      "struct variant SourceRule::Env",
      {text_key("file", true, &S::file),
       {"example", false,
        [](const Node& n, Cx cx, S& o) { return put(read_one_or_many(n, cx), o.example); }},
       text_key("secret", false, &S::secret), text_key("only", false, &S::only)}};
  return table;
}

const Table<JsonEntries>& entries_table() {
  using S = JsonEntries;
  static const Table<S> table{
      "struct JsonEntries",
      {text_key("pointer", true, &S::pointer), text_key("tag", false, &S::tag),
       {"name", false, [](const Node& n, Cx cx, S& o) -> Err {
          if (n.kind == Node::Kind::Null) {
            o.name.reset();
            return std::nullopt;
          }
          auto r = read_name_rule(n, cx);
          if (!r) return std::move(r.error());
          o.name = std::move(*r);
          return std::nullopt;
        }},
       fields_key(&S::fields)}};
  return table;
}

const Table<JsonSource>& json_source_table() {
  using S = JsonSource;
  static const Table<S> table{
      "struct variant SourceRule::Json",
      {{"file", true,
        [](const Node& n, Cx cx, S& o) { return put(read_one_or_many(n, cx), o.file); }},
       {"entries", true,
        [](const Node& n, Cx cx, S& o) {
          return put(read_records(entries_table(), n, cx), o.entries);
        }},
       {"installed", false, [](const Node& n, Cx cx, S& o) {
          return put(read_optional_record(lock_at_table(), n, cx), o.installed);
        }}}};
  return table;
}

constexpr std::array<std::string_view, 4> kSourceKinds{"files", "matches", "env", "json"};

R<size_t> read_source_kind(const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Broken) return syntax_error(cx);
  if (n.kind != Node::Kind::String) return invalid_type(cx, n, "variant identifier");
  for (size_t k = 0; k < kSourceKinds.size(); ++k)
    if (n.text == kSourceKinds[k]) return k;
  return fail_at(cx, unknown_source_kind_error(n.text), n.end);
}

template <class S>
R<SourceRule> source_form(const Table<S>& table, const Node& n, std::span<const Node> rest,
                          bool positional, Cx cx) {
  R<S> r = positional ? read_positional_form(table, rest, n, cx, S{})
                      : read_object_form(table, n, cx, S{});
  if (!r) return std::unexpected(std::move(r.error()));
  return SourceRule(std::move(*r));
}

R<SourceRule> read_source(const Node& n, Cx cx) {
  if (n.kind == Node::Kind::Broken) return syntax_error(cx);
  size_t kind = 0;
  std::span<const Node> rest;
  bool positional = n.kind == Node::Kind::Array;
  if (n.kind == Node::Kind::Object) {
    // The tag is read where it stands; the other members wait for the form it names.
    bool found = false;
    for (const Member& m : n.members) {
      if (m.key != "kind") {
        if (broken(m.value)) return syntax_error(cx);
        continue;
      }
      if (found) return fail_at(cx, "duplicate field `kind`", m.key_end);
      auto k = read_source_kind(m.value, cx);
      if (!k) return std::unexpected(std::move(k.error()));
      kind = *k;
      found = true;
    }
    if (n.incomplete) return syntax_error(cx);
    if (!found) return fail_at(cx, "missing field `kind`", n.end);
  } else if (positional) {
    if (n.items.empty()) {
      if (n.incomplete) return syntax_error(cx);
      return fail_at(cx, "missing field `kind`", n.end);
    }
    auto k = read_source_kind(n.items[0], cx);
    if (!k) return std::unexpected(std::move(k.error()));
    kind = *k;
    rest = std::span<const Node>(n.items).subspan(1);
  } else {
    return invalid_type(cx, n, "internally tagged enum SourceRule");
  }
  return read_buffered<SourceRule>(n, cx, [&](Cx inner) -> R<SourceRule> {
    switch (kind) {
      case 0: return source_form(files_table(), n, rest, positional, inner);
      case 1: return source_form(matches_table(), n, rest, positional, inner);
      case 2: return source_form(env_table(), n, rest, positional, inner);
      default: return source_form(json_source_table(), n, rest, positional, inner);
    }
  });
}

const Table<SectionRule>& section_table() {
  using S = SectionRule;
  static const Table<S> table{
      "struct SectionRule",
      {text_key("id", true, &S::id), any_key("name", false, &S::name),
       text_key("icon", false, &S::icon), text_key("group", false, &S::group),
       {"source", true,
        [](const Node& n, Cx cx, S& o) { return put(read_source(n, cx), o.source); }},
       any_key("columns", false, &S::columns), any_key("live", false, &S::live),
       when_key("when", false, &S::when), flag_key("distinct", &S::distinct)}};
  return table;
}

const Table<Rules>& rules_table() {
  using S = Rules;
  static const Table<S> table{
      "struct Rules",
      {text_key("id", true, &S::id), any_key("name", false, &S::name),
       {"detect", false,
        [](const Node& n, Cx cx, S& o) { return put(read_record(detect_table(), n, cx), o.detect); }},
       flag_key("generic", &S::generic), value_rules_key("version", false, &S::version),
       {"facts", false,
        [](const Node& n, Cx cx, S& o) { return put(read_records(fact_table(), n, cx), o.facts); }},
       {"warnings", false,
        [](const Node& n, Cx cx, S& o) {
          return put(read_records(warning_table(), n, cx), o.warnings);
        }},
       {"sections", false,
        [](const Node& n, Cx cx, S& o) {
          return put(read_records(section_table(), n, cx), o.sections);
        }},
       any_key("runtime", false, &S::runtime), any_key("actions", false, &S::actions)}};
  return table;
}

// Line and column of the byte index the reader had consumed: lines from 1, the column the
// number of bytes consumed on that line.
std::string error_text(std::string_view text, const ReadError& e) {
  if (!e.at) return e.message;
  size_t at = std::min(*e.at, text.size());
  size_t line_start = 0;
  size_t line = 1;
  for (size_t k = 0; k < at; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.message, line, at - line_start);
}

}  // namespace

std::string unknown_source_kind_error(std::string_view kind) {
  return fmt::format("unknown variant `{}`, expected one of `files`, `matches`, `env`, `json`",
                     excerpt(kind));
}

std::expected<Rules, std::string> read_profile(std::string_view text) {
  TreeParser parser(text);
  Node top = parser.parse();
  ReaderState state{text, &parser.error()};
  auto rules = read_record(rules_table(), top, Cx{&state, false});
  if (!rules) return std::unexpected(error_text(text, rules.error()));
  if (parser.error()) return std::unexpected(error_text(text, *parser.error()));
  if (parser.tail()) return std::unexpected(error_text(text, *parser.tail()));
  return std::move(*rules);
}

}  // namespace uvo
