#pragma once
// Line feeds found 64 bytes at a time, as a mask (bit i for byte i) or as a count, for scans that
// take a stretch of bytes at once instead of calling memchr for each line. SSE2 on x86-64 and NEON
// on aarch64 belong to their processors' base instruction sets, so the choice is made when
// compiling; other processors take the portable word-at-a-time forms, which the tests compare
// with the others.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#define UVO_LINE_FEEDS_SSE2 1
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#define UVO_LINE_FEEDS_NEON 1
#include <arm_neon.h>
#endif

namespace uvo::large::feeds {

inline constexpr size_t kStretch = 64;

// Eight bytes at a time in a 64-bit word: exact, no borrow from one byte into the next.
inline uint64_t mask_portable(const char* p) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) {
    uint64_t word;
    std::memcpy(&word, p + 8 * k, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    const uint64_t x = word ^ kFeeds;
    // The high bit of each byte that is 0 in x, i.e. a line feed in the word.
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x) & ~kLow7;
    // Gathers bits 7, 15, ..., 63 into the top byte (the products do not overlap).
    bits |= (((zero >> 7) * 0x0102040810204080ULL) >> 56) << (8 * k);
  }
  return bits;
}

#if defined(UVO_LINE_FEEDS_SSE2)
inline uint64_t mask_sse2(const char* p) {
  const __m128i feed = _mm_set1_epi8('\n');
  auto part = [&](int k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return static_cast<uint64_t>(
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))));
  };
  return part(0) | (part(1) << 16) | (part(2) << 32) | (part(3) << 48);
}
#endif

#if defined(UVO_LINE_FEEDS_NEON)
inline uint64_t mask_neon(const char* p) {
  const uint8x16_t feed = vdupq_n_u8('\n');
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  auto part = [&](int k) {
    const uint8x16_t bytes = vld1q_u8(reinterpret_cast<const uint8_t*>(p + 16 * k));
    return vandq_u8(vceqq_u8(bytes, feed), weights);
  };
  // Three rounds of pairwise sums fold each 8 weighted bytes into one byte of the mask.
  uint8x16_t sum = vpaddq_u8(vpaddq_u8(part(0), part(1)), vpaddq_u8(part(2), part(3)));
  sum = vpaddq_u8(sum, sum);
  return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
}
#endif

inline uint64_t mask(const char* p) {
#if defined(UVO_LINE_FEEDS_SSE2)
  return mask_sse2(p);
#elif defined(UVO_LINE_FEEDS_NEON)
  return mask_neon(p);
#else
  return mask_portable(p);
#endif
}

// Without a popcount instruction in the target's base set GCC calls a library routine; this
// stays inline.
inline uint64_t count_bits(uint64_t bits) {
#if defined(__POPCNT__) || defined(__aarch64__)
  return static_cast<uint64_t>(__builtin_popcountll(bits));
#else
  bits -= (bits >> 1) & 0x5555555555555555ULL;
  bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (bits * 0x0101010101010101ULL) >> 56;
#endif
}

// The most bytes one count takes: its byte lanes then hold at most 64 each, and two added
// together still fit.
inline constexpr size_t kMaxRun = 4096;

// The line feeds in `size` bytes, a multiple of 64 and at most kMaxRun, counted in byte lanes
// without forming masks.
inline uint64_t count_portable(const char* p, size_t size) {
  uint64_t n = 0;
  for (size_t at = 0; at < size; at += kStretch) n += count_bits(mask_portable(p + at));
  return n;
}

#if defined(UVO_LINE_FEEDS_SSE2)
inline uint64_t count_sse2(const char* p, size_t size) {
  const __m128i feed = _mm_set1_epi8('\n');
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  auto at = [p](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
  for (size_t k = 0; k < size; k += kStretch) {
    // A match is -1: subtracting it counts up.
    a = _mm_sub_epi8(a, _mm_cmpeq_epi8(at(k), feed));
    b = _mm_sub_epi8(b, _mm_cmpeq_epi8(at(k + 16), feed));
    c = _mm_sub_epi8(c, _mm_cmpeq_epi8(at(k + 32), feed));
    d = _mm_sub_epi8(d, _mm_cmpeq_epi8(at(k + 48), feed));
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i sums =
      _mm_add_epi64(_mm_sad_epu8(_mm_add_epi8(a, b), zero), _mm_sad_epu8(_mm_add_epi8(c, d), zero));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
#endif

#if defined(UVO_LINE_FEEDS_NEON)
inline uint64_t count_neon(const char* p, size_t size) {
  const uint8x16_t feed = vdupq_n_u8('\n');
  uint8x16_t a = vdupq_n_u8(0), b = a, c = a, d = a;
  auto at = [p](size_t k) { return vld1q_u8(reinterpret_cast<const uint8_t*>(p + k)); };
  for (size_t k = 0; k < size; k += kStretch) {
    a = vsubq_u8(a, vceqq_u8(at(k), feed));
    b = vsubq_u8(b, vceqq_u8(at(k + 16), feed));
    c = vsubq_u8(c, vceqq_u8(at(k + 32), feed));
    d = vsubq_u8(d, vceqq_u8(at(k + 48), feed));
  }
  return static_cast<uint64_t>(vaddlvq_u8(vaddq_u8(a, b))) + vaddlvq_u8(vaddq_u8(c, d));
}
#endif

inline uint64_t count(const char* p, size_t size) {
#if defined(UVO_LINE_FEEDS_SSE2)
  return count_sse2(p, size);
#elif defined(UVO_LINE_FEEDS_NEON)
  return count_neon(p, size);
#else
  return count_portable(p, size);
#endif
}

}  // namespace uvo::large::feeds
