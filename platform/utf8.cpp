/*
 * Checks, repairs and writes UTF-8, with no state kept between calls. One internal scanner judges
 * a single sequence. The prefix check repeats it until a sequence fails; the lossy conversion
 * takes that valid prefix whole, then scans on from there, copying good sequences and replacing
 * bad ones.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace uvo {
namespace {

// Length of the valid sequence starting at bytes[i], or 0 with `bad` set to the length of the
// maximal ill-formed subpart to replace (at least 1).
size_t sequence_length(std::string_view bytes, size_t i, size_t& bad) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = at(i);
  bad = 1;
  if (lead < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Four leads narrow the range of the second byte: the raised lower bounds for E0 and F0 shut
    // out overlong forms, the lowered upper bound for ED shuts out surrogates, and the one for F4
    // shuts out code points above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) {
      // The k bytes before the end were all acceptable, so they form one bad part: E2 82 at the
      // end of the input stops at k = 2 and is replaced once.
      bad = k;
      return 0;
    }
    unsigned char c = at(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // The offending byte is not counted, so the caller examines it again as a possible lead: in
      // E2 82 7A the z survives.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

// The index must be below bytes.size(), because the lead byte is read before any length is
// checked.
size_t utf8_sequence_at(std::string_view bytes, size_t at) {
  size_t bad = 0;
  return sequence_length(bytes, at, bad);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t utf8_valid_prefix(std::string_view bytes) {
  size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      // memcpy allows any alignment, and testing the top bit of all eight bytes gives the same
      // result in either byte order.
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == bytes.size()) break;
    size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

std::string utf8_lossy(std::string_view bytes) {
  size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, valid));
  size_t i = valid, bad = 0;
  while (i < bytes.size()) {
    size_t n = sequence_length(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // The scanner sets bad to at least 1 whenever it returns 0, so the loop always moves
      // forward.
      i += bad;
    }
  }
  return out;
}

}  // namespace uvo
