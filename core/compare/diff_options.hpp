#pragma once
// What counts as the same line in a compare: the three options (ignore whitespace at the ends,
// ignore all whitespace, ignore case), in two forms of one rule: the streaming LineNormalizer,
// which hashes a line fed in pieces (large-file compare), and normalize_diff_line, which returns
// the normalized text of a line held whole (line-block diffs).

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace uvo {

struct DiffOptions {
  bool ignoreTrim = false;
  bool ignoreAllSpace = false;
  bool ignoreCase = false;

  bool any() const { return ignoreTrim || ignoreAllSpace || ignoreCase; }

  // An object of three optional booleans, or an array of at most three booleans in that order.
  static std::expected<DiffOptions, std::string> read(const nlohmann::ordered_json& value);
};

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// SipHash-1-3 with both keys zero, fed as one byte stream.
class SipHasher13 {
 public:
  void write(std::string_view bytes);
  uint64_t finish() const;

 private:
  void block(uint64_t m);
  uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL, v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;
  unsigned tail_size_ = 0;
  uint64_t length_ = 0;
};

// One line's normalizer: write the line's bytes in any number of pieces, then finish() for the
// 64-bit hash of the normalized line. Make a fresh one for every line.
class LineNormalizer {
 public:
  explicit LineNormalizer(const DiffOptions& options) : options_(options) {}

  void write(std::string_view piece);
  uint64_t finish();

  // For the line reader: a CR at the end of a piece, held back until the next piece shows
  // whether an LF follows.
  bool held_cr = false;

 private:
  void emit(std::string_view unit, bool whitespace);
  void process_characters(std::string_view valid);
  void process_bytes(std::string_view bytes);

  const DiffOptions& options_;
  std::string pending_;  // whitespace held back under ignoreTrim
  std::string tail_;     // an incomplete UTF-8 sequence at the end of the last piece
  std::string output_;
  std::string joined_;
  bool seen_text_ = false;
  SipHasher13 hasher_;
};

// The lines of a text, cut at every LF, without their line end (an LF, or CR LF); a CR not
// followed by LF stays in its line. An empty last piece is no line.
std::vector<std::string_view> diff_lines(std::string_view text);

std::string normalize_diff_line(std::string_view line, const DiffOptions& options);

}  // namespace uvo
