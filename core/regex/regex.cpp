#include "core/regex/regex.hpp"

#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace uvo {

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  RegexOptions options;
  std::string needle;  // the literal path's text (lower-cased when `folded`)
  bool literal_path = false;
  bool folded = false;    // ASCII letters of the needle match either case
  bool anchored = false;  // the needle's rarest letter is looked for first, then the rest
  size_t anchor = 0;
  bool jit = false;
  uint32_t groups = 0;

  ~Compiled() { pcre2_code_free(code); }
};

struct RegexScratch::Impl {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  RegexSpan literal_match;  // group 0 of the literal path's last find
  bool limit_hit = false;

  ~Impl() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
};

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "pattern error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

bool is_word_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}

// Whether caseless matching of `text` is plain ASCII case folding: every byte is ASCII and no
// letter has a partner outside ASCII (K and k also match U+212A KELVIN SIGN, S and s U+017F
// LONG S); then no other character can match any of them.
bool folds_as_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    char l = lower_ascii(c);
    if (l == 'k' || l == 's') return false;
  }
  return true;
}

// The position of the letter of `needle` (lower case) least common in source code and prose,
// or npos without letters.
size_t rarest_letter(std::string_view needle) {
  static constexpr std::string_view kCommonFirst = "etaoinsrlcudpmhgbfywkvxzqj";
  size_t best = std::string_view::npos, best_rank = 0;
  for (size_t i = 0; i < needle.size(); ++i) {
    size_t rank = kCommonFirst.find(needle[i]);
    if (rank == std::string_view::npos) continue;
    if (best == std::string_view::npos || rank > best_rank) best = i, best_rank = rank;
  }
  return best;
}

// The first byte at or after `from` that is `letter` (lower case) in either case. A byte ORed
// with 0x20 equals a lower-case letter only when it is that letter in one of its two cases.
const char* find_either_case(const char* from, const char* end, char letter) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto wanted = static_cast<unsigned char>(letter);
  Bytes want, low;
  for (int i = 0; i < 16; ++i) want[i] = wanted, low[i] = 0x20;
  for (; end - from >= 16; from += 16) {
    Bytes chunk;
    std::memcpy(&chunk, from, 16);
    auto hit = (chunk | low) == want;
    uint64_t halves[2];
    std::memcpy(halves, &hit, 16);
    if (halves[0]) return from + __builtin_ctzll(halves[0]) / 8;
    if (halves[1]) return from + 8 + __builtin_ctzll(halves[1]) / 8;
  }
  for (; from < end; ++from)
    if ((static_cast<unsigned char>(*from) | 0x20) == wanted) return from;
  return nullptr;
}

bool equal_folded(const char* text, std::string_view lower_needle) {
  for (size_t i = 0; i < lower_needle.size(); ++i)
    if (lower_ascii(text[i]) != lower_needle[i]) return false;
  return true;
}

}  // namespace

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      out += "\\x{0}";
    } else if (u < 0x80 && !is_word_ascii(c)) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

size_t utf8_char_length(std::string_view text, size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  return n;
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern,
                                                 const RegexOptions& options) {
  auto compiled = std::make_shared<Compiled>();
  compiled->options = options;

  std::string source = options.literal ? regex_escape(pattern) : std::string(pattern);
  switch (options.words) {
    case WordRule::None:
      break;
    case WordRule::Isolated:
      source = "(?<!\\w)(?:" + source + ")(?!\\w)";
      break;
    case WordRule::Boundary:
      source = "\\b(?:" + source + ")\\b";
      break;
  }

  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;

  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  // CR, LF and CR LF all end a line, so "$" holds before either line end of a file.
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  pcre2_set_bsr(context, PCRE2_BSR_ANYCRLF);
  pcre2_set_parens_nest_limit(context, options.limits.nesting);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), flags,
                                 &error, &error_offset, context);
  pcre2_compile_context_free(context);
  if (!compiled->code) {
    // Offsets point into what the user wrote, not into the wrapper around it.
    size_t prefix = options.words == WordRule::Isolated   ? 10
                    : options.words == WordRule::Boundary ? 6
                                                          : 0;
    size_t at = error_offset > prefix ? error_offset - prefix : 0;
    if (options.literal || at > pattern.size()) return std::unexpected(error_text(error));
    return std::unexpected(error_text(error) + " at offset " + std::to_string(at));
  }
  size_t size = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_SIZE, &size);
  if (size > options.limits.compiled_bytes)
    return std::unexpected("the compiled pattern is larger than the limit of " +
                           std::to_string(options.limits.compiled_bytes) + " bytes");
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &compiled->groups);
  compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;

  if (options.literal && !options.caseless) {
    compiled->literal_path = true;
    compiled->needle = std::string(pattern);
    // memchr on a rare byte outruns memmem on short needles.
    std::string lower;
    for (char ch : pattern) lower += lower_ascii(ch);
    compiled->anchor = rarest_letter(lower);
    compiled->anchored = pattern.size() > 1 && compiled->anchor != std::string_view::npos;
  } else if (options.literal && folds_as_ascii(pattern)) {
    compiled->literal_path = true;
    for (char ch : pattern) compiled->needle += lower_ascii(ch);
    compiled->anchor = rarest_letter(compiled->needle);
    // Without letters case does not matter.
    compiled->folded = compiled->anchor != std::string_view::npos;
  }
  return Regex(std::move(compiled));
}

RegexScratch::RegexScratch(const Regex& regex) : impl_(std::make_unique<Impl>()) {
  const auto& c = *regex.compiled_;
  impl_->data = pcre2_match_data_create_from_pattern(c.code, nullptr);
  impl_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->context, c.options.limits.match);
  pcre2_set_depth_limit(impl_->context, c.options.limits.depth);
  pcre2_set_heap_limit(impl_->context, c.options.limits.heap_kib);
  if (c.jit) {
    impl_->stack = pcre2_jit_stack_create(32 * 1024, c.options.limits.jit_stack_bytes, nullptr);
    if (impl_->stack) pcre2_jit_stack_assign(impl_->context, nullptr, impl_->stack);
  }
}

RegexScratch::~RegexScratch() = default;
bool RegexScratch::limit_hit() const {
  return impl_->limit_hit;
}
void RegexScratch::reset_limit_hit() {
  impl_->limit_hit = false;
}
RegexScratch::RegexScratch(RegexScratch&&) noexcept = default;
RegexScratch& RegexScratch::operator=(RegexScratch&&) noexcept = default;

namespace {

std::optional<RegexSpan> engine_find(pcre2_code* code, std::string_view subject, size_t from,
                                     uint32_t flags, pcre2_match_data* data,
                                     pcre2_match_context* context, bool& limit_hit) {
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                       flags, data, context);
  if (rc < 0) {
    // Anything but "no match" (the limits, memory) leaves the question open.
    if (rc != PCRE2_ERROR_NOMATCH) limit_hit = true;
    return std::nullopt;
  }
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  // \K inside a lookahead can report an end before the start; clamp rather than trust it.
  return RegexSpan{ov[0], std::max(ov[0], ov[1])};
}

}  // namespace

std::optional<RegexSpan> Regex::find(std::string_view subject, size_t from, RegexScratch& scratch,
                                     SubjectUtf8 utf8) const {
  const auto& c = *compiled_;
  auto& s = *scratch.impl_;
  if (from > subject.size()) return std::nullopt;
  // Without it the engine validates from `from` to the end on every call: quadratic over a text
  // searched match by match. With invalid UTF-8 allowed the engine copes by itself.
  uint32_t flags = utf8 == SubjectUtf8::Valid && !c.options.invalid_utf ? PCRE2_NO_UTF_CHECK : 0;
  if (!c.literal_path)
    return engine_find(c.code, subject, from, flags, s.data, s.context, s.limit_hit);

  const std::string& needle = c.needle;
  size_t at = from;
  while (true) {
    size_t found;
    if (needle.empty()) {
      found = at;
    } else if (c.folded) {
      const char* base = subject.data();
      const char* end = base + subject.size();
      if (subject.size() - at < needle.size()) return std::nullopt;
      const char* p = base + at + c.anchor;
      while (true) {
        p = p < end ? find_either_case(p, end, needle[c.anchor]) : nullptr;
        if (!p) return std::nullopt;
        const char* start = p - c.anchor;
        if (static_cast<size_t>(end - start) < needle.size()) return std::nullopt;
        if (equal_folded(start, needle)) break;
        ++p;
      }
      found = static_cast<size_t>(p - c.anchor - base);
    } else if (c.anchored) {
      if (subject.size() - at < needle.size()) return std::nullopt;
      const char* base = subject.data();
      const char* end = base + subject.size();
      const char* p = base + at + c.anchor;
      while (true) {
        p = p < end ? static_cast<const char*>(
                          std::memchr(p, needle[c.anchor], static_cast<size_t>(end - p)))
                    : nullptr;
        if (!p) return std::nullopt;
        const char* start = p - c.anchor;
        if (static_cast<size_t>(end - start) < needle.size()) return std::nullopt;
        if (std::memcmp(start, needle.data(), needle.size()) == 0) break;
        ++p;
      }
      found = static_cast<size_t>(p - c.anchor - base);
    } else if (needle.size() == 1) {
      const void* p = std::memchr(subject.data() + at, needle[0], subject.size() - at);
      if (!p) return std::nullopt;
      found = static_cast<size_t>(static_cast<const char*>(p) - subject.data());
    } else {
      const void* p =
          memmem(subject.data() + at, subject.size() - at, needle.data(), needle.size());
      if (!p) return std::nullopt;
      found = static_cast<size_t>(static_cast<const char*>(p) - subject.data());
    }
    if (c.options.words == WordRule::None) {
      s.literal_match = {found, found + needle.size()};
      return s.literal_match;
    }
    // The word rule looks at the neighbours; the engine decides, anchored at the candidate.
    if (auto m = engine_find(c.code, subject, found, flags | PCRE2_ANCHORED, s.data, s.context,
                             s.limit_hit)) {
      s.literal_match = *m;
      return m;
    }
    if (found >= subject.size()) return std::nullopt;
    at = found + utf8_char_length(subject, found);
  }
}

std::optional<RegexSpan> Regex::group(const RegexScratch& scratch, uint32_t n) const {
  const auto& c = *compiled_;
  if (c.literal_path && c.options.words == WordRule::None)
    return n == 0 ? std::optional(scratch.impl_->literal_match) : std::nullopt;
  if (n > c.groups) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch.impl_->data);
  if (ov[2 * n] == PCRE2_UNSET) return std::nullopt;
  return RegexSpan{ov[2 * n], std::max(ov[2 * n], ov[2 * n + 1])};
}

uint32_t Regex::group_count() const {
  return compiled_->groups;
}

int Regex::group_number(std::string_view name) const {
  std::string n(name);
  int rc =
      pcre2_substring_number_from_name(compiled_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return rc < 0 ? -1 : rc;
}

bool Regex::uses_literal_path() const {
  return compiled_->literal_path;
}
const RegexOptions& Regex::options() const {
  return compiled_->options;
}

}  // namespace uvo
