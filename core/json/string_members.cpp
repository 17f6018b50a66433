#include "core/json/string_members.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/json/parse.hpp"
#include "platform/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

  // A string from its opening quote on, decoded into `out`. Its closing quote is found first:
  // the decoded text is never longer than the raw, so `out` is sized once, and one pass then
  // copies, unescapes and checks it.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    const char* close = closing_quote();
    if (close == end_) return false;
    bool ok = true;
    out.clear();
    out.resize_and_overwrite(static_cast<size_t>(close - p_), [&](char* data, size_t) {
      char* to = data;
      ok = decode(close, to);
      return static_cast<size_t>(to - data);
    });
    p_ = close + 1;
    return ok;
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
  // The first quote at or after p_ that no backslash escapes, or end_. Each quote looks back
  // over the backslashes before it, which stop at the previous quote: linear in all.
  const char* closing_quote() const {
    for (const char* q = p_;; ++q) {
      const void* hit = std::memchr(q, '"', static_cast<size_t>(end_ - q));
      if (!hit) return end_;
      q = static_cast<const char*>(hit);
      const char* back = q;
      while (back > p_ && back[-1] == '\\') --back;
      if ((q - back) % 2 == 0) return q;
    }
  }

  // The string's bytes from p_ up to `close` (its closing quote) into `to`, which has room for
  // them all: plain runs are copied as they stand, escapes decoded, and what JSON or UTF-8
  // forbids refused (a control character, a byte outside a valid sequence).
  bool decode(const char* close, char*& to) {
    while (p_ < close) {
#ifdef __SSE2__
      // Sixteen bytes a step while none needs a look. The step's store stays inside `to`'s
      // room: the output is never ahead of the input.
      const __m128i slash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
      for (; close - p_ >= 16; p_ += 16, to += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, slash),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, below), below));
        auto bits = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
        if (bits) {
          auto plain = std::countr_zero(bits);
          p_ += plain;
          to += plain;
          break;
        }
      }
      if (p_ == close) break;
#endif
      auto c = static_cast<unsigned char>(*p_);
      if (c == '\\') {
        ++p_;
        if (!escape(to)) return false;
      } else if (c >= 0x80) {
        size_t n = utf8_sequence_at(std::string_view(p_, static_cast<size_t>(close - p_)), 0);
        if (n == 0) return false;
        std::memcpy(to, p_, n);
        p_ += n;
        to += n;
      } else if (c < 0x20) {
        return false;
      } else {
        *to++ = static_cast<char>(c);
        ++p_;
      }
    }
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

  // After a backslash; what it stands for goes to `to` (never more bytes than the escape).
  bool escape(char*& to) {
    if (p_ == end_) return false;
    char plain;
    switch (*p_++) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return unicode_escape(to);
      default:
        return false;
    }
    *to++ = plain;
    return true;
  }

  // After "\u".
  bool unicode_escape(char*& to) {
    uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a trail surrogate on its own
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t trail = 0;
      if (!eat('\\') || !eat('u') || !hex4(trail) || trail < 0xDC00 || trail > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    std::string bytes;
    append_utf8(bytes, static_cast<char32_t>(unit));
    std::memcpy(to, bytes.data(), bytes.size());
    to += bytes.size();
    return true;
  }

  const char* p_;
  const char* end_;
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
