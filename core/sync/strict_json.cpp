/*
 * Parses JSON text by recursive descent into nodes that remember where they began, then offers
 * lookups that turn a missing, repeated or wrongly typed member into a message with line and
 * column. Repeated object members are kept instead of merged, so each caller decides what a
 * duplicate means. Numbers stay apart as unsigned, signed or double, which lets to_json() hand the
 * canonical writer the same kind of number that was read.
 */
#include "core/sync/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace uvo::sync {

// A node holds further nodes, so these are generated here, where the type is complete.
JsonNode::JsonNode() = default;
JsonNode::JsonNode(const JsonNode&) = default;
JsonNode::JsonNode(JsonNode&&) noexcept = default;
JsonNode& JsonNode::operator=(const JsonNode&) = default;
JsonNode& JsonNode::operator=(JsonNode&&) noexcept = default;
JsonNode::~JsonNode() = default;

std::string JsonFault::text() const {
  if (!has_position) return message;
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

// Matches come in the order of the text, so the second entry is the first repetition. The pointers
// lead into this node and hold only while it lives and its members are not changed.
std::vector<const JsonNode*> JsonNode::all(std::string_view name) const {
  std::vector<const JsonNode*> found;
  for (const auto& [key, value] : members)
    if (key == name) found.push_back(&value);
  return found;
}

namespace {

// Reads one document, then is spent. The bool methods share a contract: true leaves `i_` just past
// what was read, false means `fault_` is set and the caller must return at once. The text is only
// viewed and must outlive the reader.
class Reader {
 public:
  Reader(std::string_view text, size_t max_depth) : s_(text), max_depth_(max_depth) {}

  std::expected<JsonNode, JsonFault> document() {
    skip_space();
    JsonNode value;
    if (!read_value(value, 0)) return std::unexpected(fault_);
    skip_space();
    // Exactly one value is allowed, with nothing but white space around it.
    if (i_ != s_.size()) return fail("trailing characters");
    return value;
  }

 private:
  std::string_view s_;
  size_t max_depth_;
  size_t i_ = 0;
  size_t line_ = 1;
  // Offset of the current line's first byte. Only skip_space() moves it and `line_`, which is
  // enough because a raw line break inside a string is refused.
  size_t line_start_ = 0;
  JsonFault fault_;

  JsonPosition here() const { return {line_, i_ - line_start_ + 1}; }

  std::unexpected<JsonFault> fail(std::string message) {
    fault_ = {std::move(message), here(), true};
    return std::unexpected(fault_);
  }
  // Records the fault like fail(), for the methods that return bool.
  bool stop(std::string message) {
    fault_ = {std::move(message), here(), true};
    return false;
  }

  void skip_space() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  // `i_` moves only on a full match, so a fault points at the word's first letter. Letters after
  // the word are left for the caller to refuse.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return stop("expected value");
    i_ += word.size();
    return true;
  }

  // `depth` is the number of arrays and objects already open around the value; plain values do not
  // add to it.
  bool read_value(JsonNode& out, size_t depth) {
    // Set before anything is consumed, so later complaints about the value point at its start.
    out.at = here();
    if (i_ >= s_.size()) return stop("EOF while parsing a value");
    switch (s_[i_]) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': out.kind = JsonNode::Kind::String; return read_string(out.string);
      case 't': out.kind = JsonNode::Kind::Boolean; out.boolean = true; return literal("true");
      case 'f': out.kind = JsonNode::Kind::Boolean; out.boolean = false; return literal("false");
      case 'n': out.kind = JsonNode::Kind::Null; return literal("null");
      default: return read_number(out);
    }
  }

  bool read_array(JsonNode& out, size_t depth) {
    // Tested before going deeper, which bounds the recursion on hostile nesting. With a limit of
    // 1, [1] passes and [[1]] fails.
    if (depth > max_depth_) return stop("recursion limit exceeded");
    out.kind = JsonNode::Kind::Array;
    ++i_;
    skip_space();
    // The empty list is accepted only here, right after the bracket. In [1,] the loop wants
    // another value after the comma and fails with "expected value".
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      // The element is added first and filled in place. The reference stays valid, as nested reads
      // grow only the element's own lists.
      out.items.emplace_back();
      if (!read_value(out.items.back(), depth)) return false;
      skip_space();
      if (i_ >= s_.size()) return stop("EOF while parsing a list");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return stop("expected `,` or `]`");
    }
  }

  bool read_object(JsonNode& out, size_t depth) {
    if (depth > max_depth_) return stop("recursion limit exceeded");
    out.kind = JsonNode::Kind::Object;
    ++i_;
    skip_space();
    // As with lists, a closing brace after a comma is refused, here with "key must be a string".
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return stop("EOF while parsing an object");
      if (s_[i_] != '"') return stop("key must be a string");
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return stop("expected `:`");
      ++i_;
      skip_space();
      // Appended without looking for an earlier member of the same name; all() finds them both.
      out.members.emplace_back(std::move(key), JsonNode{});
      if (!read_value(out.members.back().second, depth)) return false;
      skip_space();
      if (i_ >= s_.size()) return stop("EOF while parsing an object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return stop("expected `,` or `}`");
    }
  }

  // Splits a code point into a lead byte and six-bit groups: U+00E9 becomes 0xC3 0xA9. Surrogate
  // pairs must be joined by the caller first.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(uint32_t& value) {
    // Checked up front, so the loop can read four bytes without a test for the end. The
    // subtraction cannot wrap, since `i_` never passes the size.
    if (s_.size() - i_ < 4) return stop("EOF while parsing a string");
    value = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<uint32_t>(c - 'A' + 10);
      else return stop("invalid escape");
    }
    return true;
  }

  // One UTF-8 sequence copied as it is, after checking it is well formed.
  bool copy_utf8(std::string& out) {
    auto b = static_cast<unsigned char>(s_[i_]);
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || s_.size() - i_ < n) return stop("invalid UTF-8");
    uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s_[i_ + k]);
      if ((c & 0xC0) != 0x80) return stop("invalid UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return stop("invalid UTF-8");
    out.append(s_.substr(i_, n));
    i_ += n;
    return true;
  }

  // Expects `i_` on the opening quotation mark and appends to `out`, so `out` should start empty.
  bool read_string(std::string& out) {
    ++i_;  // the opening quotation mark
    for (;;) {
      if (i_ >= s_.size()) return stop("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // This also refuses raw tabs and line breaks, which must be written as escapes.
      if (c < 0x20) return stop("control character in a string");
      if (c >= 0x80) {
        if (!copy_utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return stop("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low half is valid only behind a high one, and the pair is read as a whole below, so
          // one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return stop("lone surrogate in a string");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s_.substr(i_, 2) != "\\u") return stop("lone surrogate in a string");
            i_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return stop("lone surrogate in a string");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        // Steps back so that the fault points at the character after the backslash.
        default: --i_; return stop("invalid escape");
      }
    }
  }

  // Checks the JSON grammar by hand before converting, because from_chars alone would also take
  // forms such as 01 or inf.
  bool read_number(JsonNode& out) {
    size_t start = i_;
    bool negative = false;
    if (i_ < s_.size() && s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    // Any character that can begin no value ends up here, which is why the message without a minus
    // sign is the general one.
    if (!digit()) return stop(negative ? "invalid number" : "expected value");
    if (s_[i_] == '0') {
      ++i_;
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (digit()) return stop("invalid number");
    } else {
      while (digit()) ++i_;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (!digit()) return stop("invalid number");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return stop("invalid number");
      while (digit()) ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // Whole numbers become Unsigned (42) or Signed (-5) if they fit 64 bits. A fraction or an
    // exponent makes a Double even when the value is whole, as in 1.0 or 1e3.
    if (integral && !negative) {
      uint64_t v;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        out.kind = JsonNode::Kind::Unsigned;
        out.unsigned_value = v;
        return true;
      }
    } else if (integral && text != "-0") {
      int64_t v;
      if (std::from_chars(first, last, v).ec == std::errc{}) {
        out.kind = JsonNode::Kind::Signed;
        out.signed_value = v;
        return true;
      }
    }
    // Left for here are fractions, exponents, whole numbers too large for 64 bits such as
    // 18446744073709551616, and -0, whose sign an integer could not keep.
    double d;
    auto [end, ec] = std::from_chars(first, last, d);
    if (ec != std::errc{} || end != last || !std::isfinite(d)) {
      // Goes back to the number's start, so that the fault for 1e400 points at its first digit and
      // not behind its last.
      i_ = start;
      return stop("number out of range");
    }
    out.kind = JsonNode::Kind::Double;
    out.double_value = d;
    return true;
  }
};

}  // namespace

// The nodes own their strings, so the result may outlive `text`.
std::expected<JsonNode, JsonFault> read_strict_json(std::string_view text, size_t max_depth) {
  return Reader(text, max_depth).document();
}

namespace {

std::unexpected<std::string> fault(std::string message, const JsonNode& at) {
  return std::unexpected(JsonFault{std::move(message), at.at, true}.text());
}

}  // namespace

// The pointer leads into `object` and is good only as long as that lives. A missing member is
// reported at the object's start, a repeated one at its second occurrence.
std::expected<const JsonNode*, std::string> json_member(const JsonNode& object, std::string_view name) {
  auto found = object.all(name);
  if (found.size() > 1) return fault(fmt::format("duplicate field `{}`", name), *found[1]);
  if (found.empty()) return fault(fmt::format("missing field `{}`", name), object);
  return found[0];
}

// `most` itself is still allowed. -1 and 1.0 fail on the type, being Signed and Double, before any
// range is looked at.
std::expected<uint64_t, std::string> json_unsigned(const JsonNode& object, std::string_view name, uint64_t most) {
  auto m = json_member(object, name);
  if (!m) return std::unexpected(m.error());
  const JsonNode& v = **m;
  if (v.kind != JsonNode::Kind::Unsigned) return fault(fmt::format("invalid type for `{}`, expected an unsigned integer", name), v);
  if (v.unsigned_value > most) return fault(fmt::format("invalid value for `{}`, out of range", name), v);
  return v.unsigned_value;
}

std::expected<std::string, std::string> json_text(const JsonNode& object, std::string_view name) {
  auto m = json_member(object, name);
  if (!m) return std::unexpected(m.error());
  if ((*m)->kind != JsonNode::Kind::String) return fault(fmt::format("invalid type for `{}`, expected a string", name), **m);
  return (*m)->string;
}

std::expected<const JsonNode*, std::string> json_object(const JsonNode& parent, std::string_view name) {
  auto m = json_member(parent, name);
  if (!m) return m;
  if ((*m)->kind != JsonNode::Kind::Object) return fault(fmt::format("invalid type for `{}`, expected an object", name), **m);
  return m;
}

// Copies the tree without its positions, recursing as deep as the nodes are nested.
nlohmann::json to_json(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Boolean: return node.boolean;
    case JsonNode::Kind::Unsigned: return node.unsigned_value;
    case JsonNode::Kind::Signed: return node.signed_value;
    case JsonNode::Kind::Double: return node.double_value;
    case JsonNode::Kind::String: return node.string;
    case JsonNode::Kind::Array: {
      // Made as an array from the start, so that an empty list stays [] and does not turn into
      // null; the object below likewise.
      auto out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      auto out = nlohmann::json::object();
      // Of members with the same name the last one stands, as each assignment replaces the one
      // before.
      for (const auto& [key, value] : node.members) out[key] = to_json(value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace uvo::sync
