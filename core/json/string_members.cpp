#include "core/json/string_members.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/json/parse.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool eat(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool done() const { return p_ == end_; }

  // A string from its opening quote on, decoded into `out`.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    const char* quote = find('"', p_);
    while (true) {
      const char* slash = next_slash();
      const char* stop = quote < slash ? quote : slash;
      if (stop == end_ || !plain(p_, stop)) return false;
      out.append(p_, stop);
      p_ = stop + 1;
      if (stop == quote) break;
      if (!escape(out)) return false;
      if (quote < p_) quote = find('"', p_);
    }
    return is_valid_utf8(out);
  }

  // Any other value: its extent, found by bracket depth and strings, then the general parser.
  bool other(nlohmann::ordered_json& out) {
    const char* start = p_;
    int depth = 0;
    while (p_ < end_) {
      char c = *p_;
      if (c == '"') {
        std::string ignored;
        if (!string(ignored)) return false;
        continue;
      }
      if (c == '[' || c == '{') {
        if (++depth > 64) return false;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++p_;
    }
    if (depth != 0) return false;
    // The safe reader: the library's own builds objects with many keys in quadratic time.
    auto parsed = parse_json(std::string_view(start, static_cast<size_t>(p_ - start)));
    if (!parsed) return false;
    out = std::move(*parsed);
    return true;
  }

 private:
  // The first backslash at or after p_. Kept between strings: a body of many short strings and
  // no backslash would otherwise be searched to its end once per string.
  const char* next_slash() {
    if (!slash_ || slash_ < p_) slash_ = find('\\', p_);
    return slash_;
  }

  const char* find(char c, const char* from) const {
    const void* hit = std::memchr(from, c, static_cast<size_t>(end_ - from));
    return hit ? static_cast<const char*>(hit) : end_;
  }

  // No control character in [from, to): they must be escaped in a JSON string.
  static bool plain(const char* from, const char* to) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    for (; to - from >= 8; from += 8) {
      uint64_t word;
      std::memcpy(&word, from, 8);
      if ((word - kOnes * 0x20) & ~word & kHighs) break;  // some byte below 0x20, maybe
    }
    for (; from < to; ++from)
      if (static_cast<unsigned char>(*from) < 0x20) return false;
    return true;
  }

  bool hex4(uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                              : 16;
      if (digit == 16) return false;
      value = value * 16 + digit;
    }
    return true;
  }

  // After a backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a trail surrogate on its own
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t trail = 0;
      if (!eat('\\') || !eat('u') || !hex4(trail) || trail < 0xDC00 || trail > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(unit));
    return true;
  }

  const char* p_;
  const char* end_;
  const char* slash_ = nullptr;  // see next_slash
};

}  // namespace

std::optional<StringMembers> read_string_members(std::string_view text) {
  Reader r(text);
  StringMembers members;
  r.skip_space();
  if (!r.eat('{')) return std::nullopt;
  r.skip_space();
  if (!r.eat('}')) {
    std::string key, value;
    while (true) {
      r.skip_space();
      if (!r.string(key)) return std::nullopt;
      r.skip_space();
      if (!r.eat(':')) return std::nullopt;
      r.skip_space();
      // A later member of the same name wins, as with the general parser.
      members.strings.erase(key);
      members.others.erase(key);
      if (r.at('"')) {
        if (!r.string(value)) return std::nullopt;
        members.strings.insert_or_assign(key, std::move(value));
        value = {};
      } else {
        nlohmann::ordered_json other;
        if (!r.other(other)) return std::nullopt;
        members.others.insert_or_assign(key, std::move(other));
      }
      r.skip_space();
      if (r.eat('}')) break;
      if (!r.eat(',')) return std::nullopt;
    }
  }
  r.skip_space();
  if (!r.done()) return std::nullopt;
  return members;
}

}  // namespace uvo
