#include "core/sshkeys/bcrypt_pbkdf.hpp"

#include <array>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace uvo {
namespace {

// Blowfish's initial subkeys and S-boxes are the hexadecimal digits of pi's fraction, in
// order. They are computed once (Machin's formula in fixed point) rather than carried as a
// table of 1042 constants.
struct BlowfishState {
  std::array<uint32_t, 18> p;
  std::array<std::array<uint32_t, 256>, 4> s;
};

constexpr int kInitWords = 18 + 4 * 256;
constexpr int kGuardBits = 64;

// 2^bits * atan(1/x), truncated, added to (sign > 0) or subtracted from `sum`.
void add_arctan(BIGNUM* sum, BN_ULONG x, int bits, int factor, BN_CTX*) {
  BIGNUM* power = BN_new();
  BIGNUM* term = BN_new();
  BIGNUM* acc = BN_new();
  BN_zero(acc);
  BN_one(power);
  BN_lshift(power, power, bits);
  BN_div_word(power, x);
  const BN_ULONG x2 = x * x;
  for (BN_ULONG k = 0; !BN_is_zero(power); ++k) {
    BN_copy(term, power);
    BN_div_word(term, 2 * k + 1);
    if (k % 2 == 0)
      BN_add(acc, acc, term);
    else
      BN_sub(acc, acc, term);
    BN_div_word(power, x2);
  }
  BN_mul_word(acc, static_cast<BN_ULONG>(factor < 0 ? -factor : factor));
  if (factor > 0)
    BN_add(sum, sum, acc);
  else
    BN_sub(sum, sum, acc);
  BN_free(power);
  BN_free(term);
  BN_free(acc);
}

BlowfishState compute_initial_state() {
  const int bits = kInitWords * 32 + kGuardBits;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* pi = BN_new();
  BN_zero(pi);
  add_arctan(pi, 5, bits, 16, ctx);
  add_arctan(pi, 239, bits, -4, ctx);
  // Keep the fraction: drop the integer part 3 and the guard bits.
  BIGNUM* three = BN_new();
  BN_set_word(three, 3);
  BN_lshift(three, three, bits);
  BN_sub(pi, pi, three);
  BN_rshift(pi, pi, kGuardBits);
  std::string bytes(size_t(kInitWords) * 4, '\0');
  BN_bn2binpad(pi, reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size()));
  BN_free(three);
  BN_free(pi);
  BN_CTX_free(ctx);
  auto word = [&](int i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  };
  BlowfishState st{};
  for (int i = 0; i < 18; ++i) st.p[i] = word(i);
  for (int box = 0; box < 4; ++box)
    for (int i = 0; i < 256; ++i) st.s[box][i] = word(18 + box * 256 + i);
  return st;
}

const BlowfishState& initial_state() {
  static const BlowfishState state = compute_initial_state();
  return state;
}

inline uint32_t feistel(const BlowfishState& c, uint32_t x) {
  return ((c.s[0][x >> 24] + c.s[1][(x >> 16) & 0xff]) ^ c.s[2][(x >> 8) & 0xff]) + c.s[3][x & 0xff];
}

void encipher(const BlowfishState& c, uint32_t& xl, uint32_t& xr) {
  uint32_t l = xl ^ c.p[0];
  uint32_t r = xr;
  for (int i = 1; i <= 16; i += 2) {
    r ^= feistel(c, l) ^ c.p[i];
    l ^= feistel(c, r) ^ c.p[i + 1];
  }
  xl = r ^ c.p[17];
  xr = l;
}

// The next 32-bit big-endian word of `data`, wrapping around at its end.
uint32_t stream_word(const uint8_t* data, size_t size, size_t& pos) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= size) pos = 0;
    w = (w << 8) | data[pos++];
  }
  return w;
}

void expand_state(BlowfishState& c, const uint8_t* data, size_t data_size, const uint8_t* key, size_t key_size) {
  size_t pos = 0;
  for (auto& p : c.p) p ^= stream_word(key, key_size, pos);
  pos = 0;
  uint32_t l = 0, r = 0;
  auto next = [&](uint32_t& a, uint32_t& b) {
    if (data) {
      l ^= stream_word(data, data_size, pos);
      r ^= stream_word(data, data_size, pos);
    }
    encipher(c, l, r);
    a = l;
    b = r;
  };
  for (int i = 0; i < 18; i += 2) next(c.p[i], c.p[i + 1]);
  for (auto& box : c.s)
    for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
}

void bcrypt_hash(const uint8_t* sha_pass, const uint8_t* sha_salt, uint8_t* out) {
  BlowfishState c = initial_state();
  expand_state(c, sha_salt, 64, sha_pass, 64);
  for (int i = 0; i < 64; ++i) {
    expand_state(c, nullptr, 0, sha_salt, 64);
    expand_state(c, nullptr, 0, sha_pass, 64);
  }
  static const char kText[] = "OxychromaticBlowfishSwatDynamite";
  uint32_t data[8];
  size_t pos = 0;
  for (auto& w : data) w = stream_word(reinterpret_cast<const uint8_t*>(kText), 32, pos);
  for (int i = 0; i < 64; ++i)
    for (int b = 0; b < 8; b += 2) encipher(c, data[b], data[b + 1]);
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = uint8_t(data[i] >> 24);
    out[4 * i + 2] = uint8_t(data[i] >> 16);
    out[4 * i + 1] = uint8_t(data[i] >> 8);
    out[4 * i + 0] = uint8_t(data[i]);
  }
  OPENSSL_cleanse(&c, sizeof c);
  OPENSSL_cleanse(data, sizeof data);
}

}  // namespace

std::string bcrypt_pbkdf(std::string_view passphrase, std::string_view salt, uint32_t rounds, size_t length) {
  constexpr size_t kBlock = 32;
  if (rounds < 1 || length == 0 || length > kBlock * kBlock) return {};
  std::string key(length, '\0');
  const size_t stride = (length + kBlock - 1) / kBlock;
  size_t amount = (length + stride - 1) / stride;
  uint8_t sha_pass[64], sha_salt[64], tmp[kBlock], out[kBlock];
  SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), sha_pass);
  std::string count_salt(salt);
  count_salt.append(4, '\0');
  size_t left = length;
  for (uint32_t count = 1; left > 0; ++count) {
    count_salt[salt.size() + 0] = char(count >> 24);
    count_salt[salt.size() + 1] = char(count >> 16);
    count_salt[salt.size() + 2] = char(count >> 8);
    count_salt[salt.size() + 3] = char(count);
    SHA512(reinterpret_cast<const unsigned char*>(count_salt.data()), count_salt.size(), sha_salt);
    bcrypt_hash(sha_pass, sha_salt, tmp);
    std::copy(tmp, tmp + kBlock, out);
    for (uint32_t i = 1; i < rounds; ++i) {
      SHA512(tmp, kBlock, sha_salt);
      bcrypt_hash(sha_pass, sha_salt, tmp);
      for (size_t j = 0; j < kBlock; ++j) out[j] ^= tmp[j];
    }
    amount = std::min(amount, left);
    size_t i = 0;
    for (; i < amount; ++i) {
      size_t dest = i * stride + (count - 1);
      if (dest >= length) break;
      key[dest] = char(out[i]);
    }
    left -= i;
  }
  OPENSSL_cleanse(sha_pass, sizeof sha_pass);
  OPENSSL_cleanse(tmp, sizeof tmp);
  OPENSSL_cleanse(out, sizeof out);
  return key;
}

}  // namespace uvo
