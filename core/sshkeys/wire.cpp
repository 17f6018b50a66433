/*
 * Reads and writes the SSH wire encoding: big-endian 32-bit numbers, and strings and integers
 * behind their length. The put functions append to a string. WireReader hands out views into the
 * bytes it reads, all through take(); after one failure it stays failed, so later reads give
 * nullopt too. SecretBytes overwrites its old content before taking new.
 */
#include "core/sshkeys/wire.hpp"

#include <openssl/crypto.h>

namespace uvo {

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// Copies and then wipes the source, since moving a short std::string copies its inline characters
// and can leave the old ones in memory.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void put_u32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((value >> shift) & 0xff);
}

void put_string(std::string& out, std::string_view bytes) {
  put_u32(out, uint32_t(bytes.size()));
  out.append(bytes);
}

void put_mpint(std::string& out, std::string_view big_endian) {
  size_t start = 0;
  while (start < big_endian.size() && big_endian[start] == 0) ++start;
  std::string_view digits = big_endian.substr(start);
  // A set top bit would read as a negative number, so a zero byte goes first: 0x80 is written as
  // 00 00 00 02 00 80. Zero itself becomes length 0 with no digits.
  bool pad = !digits.empty() && (uint8_t(digits[0]) & 0x80);
  put_u32(out, uint32_t(digits.size() + (pad ? 1 : 0)));
  if (pad) out += '\0';
  out.append(digits);
}

std::optional<std::string_view> WireReader::failure() {
  failed_ = true;
  rest_ = {};
  return std::nullopt;
}

std::optional<std::string_view> WireReader::take(size_t n) {
  if (failed_ || rest_.size() < n) return failure();
  std::string_view head = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return head;
}

std::optional<uint32_t> WireReader::u32() {
  auto b = take(4);
  if (!b) return std::nullopt;
  return uint32_t(uint8_t((*b)[0])) << 24 | uint32_t(uint8_t((*b)[1])) << 16 |
         uint32_t(uint8_t((*b)[2])) << 8 | uint32_t(uint8_t((*b)[3]));
}

std::optional<std::string_view> WireReader::string() {
  auto n = u32();
  if (!n) return std::nullopt;
  return take(*n);
}

std::optional<std::string_view> WireReader::mpint() {
  auto s = string();
  if (!s) return std::nullopt;
  // Negative numbers are refused through failure(), which also ends all further reading. Leading
  // zeros are then dropped, so zero comes back as an empty view.
  if (!s->empty() && (uint8_t((*s)[0]) & 0x80)) return failure();
  while (!s->empty() && (*s)[0] == 0) s->remove_prefix(1);
  return s;
}

}  // namespace uvo
