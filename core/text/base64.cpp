/*
 * Converts bytes to padded base64 and back. Encoding appends to the caller's string, and
 * base64_encode is the same path started on an empty one; decoding turns each character into six
 * bits with base64_value and gives out a byte whenever eight have gathered.
 */
#include "core/text/base64.hpp"

#include <cstdint>

namespace uvo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void append_base64(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  // The room is made once and filled through a pointer: no capacity test per character.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t whole = bytes.size() / 3 * 3;
  for (size_t i = 0; i < whole; i += 3, to += 4) {
    uint32_t n = (uint32_t{from[i]} << 16) | (uint32_t{from[i + 1]} << 8) | from[i + 2];
    to[0] = kAlphabet[n >> 18];
    to[1] = kAlphabet[(n >> 12) & 63];
    to[2] = kAlphabet[(n >> 6) & 63];
    to[3] = kAlphabet[n & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits: "f" is 0x66, so n is
  // 0x660000, the indexes are 25 and 32, and the result is "Zg==".
  if (size_t rest = bytes.size() - whole) {
    uint32_t n = uint32_t{from[whole]} << 16;
    if (rest == 2) n |= uint32_t{from[whole + 1]} << 8;
    to[0] = kAlphabet[n >> 18];
    to[1] = kAlphabet[(n >> 12) & 63];
    to[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    to[3] = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0, pads = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    if (pads) return std::nullopt;  // data after padding
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    ++digits;
    // Older bits fall off the top of the unsigned accumulator; at most six waiting bits still
    // matter.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // A lone last digit carries six bits, too few for a byte. Padding, if present, must complete a
  // group of four: "Zg==" passes, "Zg=" does not.
  if (digits % 4 == 1 || pads > 2 || (pads && (digits + pads) % 4 != 0)) return std::nullopt;
  return out;
}

}  // namespace uvo
