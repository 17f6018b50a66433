/*
 * Cuts a long line to a window near its first match and turns byte spans into UTF-16 ranges within
 * that window. line_excerpt drops the line break, chooses the window, then maps the spans that
 * fit. PrefixUnits keeps its place between calls, so one object must serve only the line it was
 * made for.
 */
#include "core/search/excerpt.hpp"

#include <algorithm>

namespace uvo {
namespace {

constexpr size_t kShortLineChars = 300;
constexpr size_t kWindowBytes = 600;
constexpr size_t kLeadBytes = 80;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Steps back to the first byte of a character, so a cut never splits one in valid UTF-8.
size_t char_start(std::string_view text, size_t at) {
  while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
  return at;
}

// Whether the text has more than `limit` characters; it reads no further than needed.
bool more_chars_than(std::string_view text, size_t limit) {
  size_t n = 0;
  for (char c : text)
    if (!is_continuation(c) && ++n > limit) return true;
  return false;
}

}  // namespace

uint32_t utf16_units(std::string_view utf8) {
  uint32_t n = 0;
  for (char c : utf8) {
    auto u = static_cast<unsigned char>(c);
    // A lead byte from 0xF0 on starts a character that takes a surrogate pair.
    if ((u & 0xC0) != 0x80) n += u >= 0xF0 ? 2 : 1;
  }
  return n;
}

uint32_t PrefixUnits::at(size_t byte) {
  byte = std::min(byte, line_.size());
  if (byte >= at_) units_ += utf16_units(line_.substr(at_, byte - at_));
  else units_ -= utf16_units(line_.substr(byte, at_ - byte));
  at_ = byte;
  return units_;
}

LineExcerpt line_excerpt(std::string_view line, const std::vector<RegexSpan>& spans) {
  PrefixUnits units(line);
  return line_excerpt(line, spans, units);
}

LineExcerpt line_excerpt(std::string_view line, const std::vector<RegexSpan>& spans, PrefixUnits& units) {
  size_t length = line.size();
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  std::string_view trimmed = line.substr(0, length);

  size_t start = 0, end = length;
  // The test counts characters but the window counts bytes: 200 characters of three bytes stay
  // whole.
  if (more_chars_than(trimmed, kShortLineChars)) {
    if (!spans.empty()) {
      size_t first = std::min(spans.front().start, length);
      // A match at byte 1000 starts the window at 920 and ends it by 1520.
      start = first > kLeadBytes ? first - kLeadBytes : 0;
      start = char_start(trimmed, start);
    }
    end = char_start(trimmed, std::min(length, start + kWindowBytes));
  }

  LineExcerpt out;
  std::string_view window = trimmed.substr(start, end - start);
  out.text = std::string(window);
  out.offset = units.at(start);
  for (const auto& s : spans) {
    // Spans that cross an edge are dropped, not clipped.
    if (s.start < start || s.end > end || s.start > s.end) continue;
    uint32_t a = utf16_units(trimmed.substr(start, s.start - start));
    uint32_t b = a + utf16_units(trimmed.substr(s.start, s.end - s.start));
    out.ranges.emplace_back(a, b);
  }
  return out;
}

}  // namespace uvo
