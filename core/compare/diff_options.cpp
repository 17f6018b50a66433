#include "core/compare/diff_options.hpp"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <array>
#include <bit>
#include <cstring>

#include "core/json/read.hpp"
#include "platform/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace uvo {
namespace {

// Decodes the character at bytes[i] of valid UTF-8; advances i.
char32_t decode_at(std::string_view bytes, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (i + len > bytes.size()) len = bytes.size() - i;
  char32_t c = lead & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (b(i + k) & 0x3F);
  i += len;
  return c;
}

void append_diff_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// True when bytes (1 to 3 of them) are the start of a valid sequence that was cut off.
bool is_cut_sequence(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 3) return false;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = b(0);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (bytes.size() >= need) return false;
  for (size_t k = 1; k < bytes.size(); ++k) {
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b(k) < l || b(k) > h) return false;
  }
  return true;
}

// The full lowercase mapping of one character, as UTF-8 appended to out. Alone, a capital
// sigma has no context and becomes the small sigma.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append_diff_utf8(out, c);
    return;
  }
  for (int32_t k = 0; k < n;) {
    UChar32 d;
    U16_NEXT(dst, k, n, d);
    append_diff_utf8(out, static_cast<char32_t>(d));
  }
}

bool is_byte_whitespace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

}  // namespace

std::expected<DiffOptions, std::string> DiffOptions::read(const nlohmann::ordered_json& value) {
  DiffOptions o;
  if (value.is_object()) {
    JsonFields f(value, "struct DiffOptions");
    f.optional("ignoreTrim", o.ignoreTrim)
        .optional("ignoreAllSpace", o.ignoreAllSpace)
        .optional("ignoreCase", o.ignoreCase);
    return f.finish(o);
  }
  if (value.is_array()) {
    if (value.size() > 3)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct DiffOptions with 3 elements");
    bool* slots[3] = {&o.ignoreTrim, &o.ignoreAllSpace, &o.ignoreCase};
    for (size_t k = 0; k < value.size(); ++k) {
      auto b = read_json<bool>(value[k]);
      if (!b) return std::unexpected(b.error());
      *slots[k] = *b;
    }
    return o;
  }
  return std::unexpected(json_invalid_type(value, "struct DiffOptions"));
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// --- SipHash-1-3 -------------------------------------------------------------------------

namespace {
inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}
}  // namespace

void SipHasher13::block(uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  while (tail_size_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i++])) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      block(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m;
    std::memcpy(&m, bytes.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
    block(m);
  }
  for (; i < bytes.size(); ++i)
    tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * tail_size_++);
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int k = 0; k < 3; ++k) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// --- LineNormalizer ----------------------------------------------------------------------

void LineNormalizer::emit(std::string_view unit, bool whitespace) {
  if (whitespace) {
    if (options_.ignoreAllSpace) return;
    if (options_.ignoreTrim) {
      if (seen_text_) pending_ += unit;
      return;
    }
    output_ += unit;
    return;
  }
  seen_text_ = true;
  if (!pending_.empty()) {
    output_ += pending_;
    pending_.clear();
  }
  output_ += unit;
}

void LineNormalizer::process_characters(std::string_view valid) {
  std::string mapped;
  for (size_t i = 0; i < valid.size();) {
    size_t start = i;
    char32_t c = decode_at(valid, i);
    if (!options_.ignoreCase) {
      emit(valid.substr(start, i - start), is_unicode_whitespace(c));
      continue;
    }
    mapped.clear();
    append_lower(mapped, c);
    for (size_t k = 0; k < mapped.size();) {
      size_t s = k;
      char32_t d = decode_at(mapped, k);
      emit(std::string_view(mapped).substr(s, k - s), is_unicode_whitespace(d));
    }
  }
}

void LineNormalizer::process_bytes(std::string_view bytes) {
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (options_.ignoreCase && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    char unit = static_cast<char>(b);
    emit(std::string_view(&unit, 1), is_byte_whitespace(b));
  }
}

void LineNormalizer::write(std::string_view piece) {
  if (!options_.any()) {
    hasher_.write(piece);
    return;
  }
  std::string_view bytes = piece;
  if (!tail_.empty()) {
    joined_ = std::move(tail_);
    tail_.clear();
    joined_ += piece;
    bytes = joined_;
  }
  size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) {
    process_characters(bytes);
  } else if (is_cut_sequence(bytes.substr(valid))) {
    std::string cut(bytes.substr(valid));
    process_characters(bytes.substr(0, valid));
    tail_ = std::move(cut);
  } else {
    process_bytes(bytes);
  }
  hasher_.write(output_);
  output_.clear();
}

uint64_t LineNormalizer::finish() {
  if (options_.any()) {
    for (char ch : tail_) emit(std::string_view(&ch, 1), false);
    tail_.clear();
    hasher_.write(output_);
    output_.clear();
    pending_.clear();
  }
  return hasher_.finish();
}

// --- line form ---------------------------------------------------------------------------

std::vector<std::string_view> diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Room for lines of 24 bytes on average, fewer than real code has: growing would copy the
  // list, and the room a text does not fill is never touched.
  lines.reserve(text.size() / 24 + 1);
  size_t start = 0;
  auto line_to = [&](size_t end) {
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes a step, and each line feed in them from a bit mask: a search call per line
  // cost more than the bytes between them.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))); bits;
         bits &= bits - 1) {
      size_t at = i + static_cast<size_t>(std::countr_zero(bits));
      lines.push_back(line_to(at));
      start = at + 1;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    lines.push_back(line_to(i));
    start = i + 1;
  }
  // The piece after the last LF; when it is empty (also after a lone CR), no line.
  if (std::string_view last = line_to(text.size()); !last.empty()) lines.push_back(last);
  return lines;
}

std::string normalize_diff_line(std::string_view line, const DiffOptions& options) {
  std::string out;
  if (options.ignoreAllSpace) {
    for (size_t i = 0; i < line.size();) {
      size_t start = i;
      char32_t c = decode_at(line, i);
      if (!is_unicode_whitespace(c)) out.append(line.substr(start, i - start));
    }
  } else if (options.ignoreTrim) {
    // From the first non-whitespace character to the end of the last one.
    size_t begin = line.size(), end = 0;
    for (size_t i = 0; i < line.size();) {
      size_t start = i;
      if (is_unicode_whitespace(decode_at(line, i))) continue;
      if (begin == line.size()) begin = start;
      end = i;
    }
    if (begin < end) out.assign(line.substr(begin, end - begin));
  } else {
    out.assign(line);
  }
  if (options.ignoreCase && !out.empty()) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_SUCCESS(status)) {
      std::string lowered(out.size() * 3 + 8, '\0');
      int32_t n = ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        lowered.assign(static_cast<size_t>(n), '\0');
        n = ucasemap_utf8ToLower(map, lowered.data(), n, out.data(),
                                 static_cast<int32_t>(out.size()), &status);
      }
      if (U_SUCCESS(status)) {
        lowered.resize(static_cast<size_t>(n));
        out = std::move(lowered);
      }
      ucasemap_close(map);
    }
  }
  return out;
}

}  // namespace uvo
