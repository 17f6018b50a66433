// Compiles a user's query into a PCRE2 program or a plain byte needle, then scans a byte source
// for it block by block. compile_query settles once which of three routes a query takes: literal
// search, line-by-line regex or whole-window regex; Matcher::find follows that choice. scan_block
// reads a window around a block, decodes it to UTF-8 if needed, runs the matcher and turns the
// hits back into source offsets. The two range functions drive scan_block forwards or backwards. A
// ScanContext carries the buffer and the match scratch from block to block, so one context serves
// one scan at a time.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "large/search.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace uvo::large {

namespace {

constexpr uint64_t kMaxCompiledBytes = 67108864;
// Bounds for a single pcre2_match call, so that heavy backtracking ends in an error code, which
// find reports as a failure. JIT code heeds the match limit but ignores the depth and heap limits,
// which hold for the interpreter.
constexpr uint32_t kMatchLimit = 50000000;
constexpr uint32_t kDepthLimit = 1000000;
constexpr uint32_t kHeapLimitKib = 65536;
constexpr size_t kJitStackBytes = 1 << 20;

// The first occurrence of needle (not empty) in hay at or after from, or npos. Candidates are
// the places where both the needle's first and its last byte match, 16 at a time; only they are
// compared whole. Text made of the needle's own letters (runs of one letter, say) keeps this
// fast where memmem's pair hashing slows down.
size_t find_literal(std::string_view hay, size_t from, std::string_view needle) {
  const size_t n = needle.size();
  // The size test comes first because the subtraction is unsigned and would wrap for a from beyond
  // the text.
  if (from > hay.size() || hay.size() - from < n) return std::string_view::npos;
  if (n == 1) {
    const void* hit = std::memchr(hay.data() + from, needle[0], hay.size() - from);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - hay.data())
               : std::string_view::npos;
  }
  const char* p = hay.data();
  const size_t end = hay.size() - n + 1;  // candidate starts lie in [from, end)
  size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  // i never passes end, so end - i cannot wrap. With at least 16 candidates left, the later load
  // ends at i + n + 14, which is at most the last byte of hay.
  for (; end - i >= 16; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    // Bits are taken lowest first, so the first candidate to pass the comparison is also the
    // leftmost. The first and last bytes are already known to match, which leaves n - 2 to
    // compare, none at all for a needle of two bytes.
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + at + 1, needle.data() + 1, n - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#elif defined(__aarch64__)
  const uint8x16_t first = vdupq_n_u8(static_cast<uint8_t>(needle[0]));
  const uint8x16_t last = vdupq_n_u8(static_cast<uint8_t>(needle[n - 1]));
  for (; end - i >= 16; i += 16) {
    const uint8x16_t a = vld1q_u8(reinterpret_cast<const uint8_t*>(p + i));
    const uint8x16_t b = vld1q_u8(reinterpret_cast<const uint8_t*>(p + i + n - 1));
    const uint8x16_t both = vandq_u8(vceqq_u8(a, first), vceqq_u8(b, last));
    // No byte mask instruction here: narrowing gives four bits per byte instead.
    uint64_t mask =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(both), 4)), 0);
    while (mask != 0) {
      // A match at byte 5 sets bits 20 to 23, so the trailing zero count of 20 divided by 4 gives
      // 5 again. The whole group of four has to be cleared afterwards, or the same byte would come
      // up again.
      const size_t k = static_cast<size_t>(__builtin_ctzll(mask)) / 4;
      if (std::memcmp(p + i + k + 1, needle.data() + 1, n - 2) == 0) return i + k;
      mask &= ~(uint64_t{0xf} << (4 * k));
    }
  }
#else
  (void)end;
#endif
  // Handles the fewer than 16 candidates left by the vector loop, or the whole range where neither
  // instruction set is present. If i has reached end, only n - 1 bytes remain and nothing can be
  // found.
  const void* hit = ::memmem(p + i, hay.size() - i, needle.data(), n);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - p) : std::string_view::npos;
}

pcre2_code* as_code(void* p) {
  return static_cast<pcre2_code*>(p);
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means an unknown code or a message that does not fit the buffer.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char*>(buffer);
}

// Turns "a.b" into "a\.b". Only punctuation gets a backslash: PCRE2 reads that as the character
// itself, whereas one before a letter or digit could form an escape such as \d.
std::string escape_literal(std::string_view pattern) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  for (char c : pattern) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Whether no match of the expression (compiled with the options of compile_query) can hold a
// CR or an LF: decided on its text, conservatively, by a list of what is known to keep within a
// line. Anything else (classes that match white space or are negated, lookarounds, option
// settings, back references, verbs, \z, escapes of code points) says no.
bool stays_within_lines(std::string_view expression) {
  bool in_class = false;
  for (size_t i = 0; i < expression.size(); ++i) {
    const auto c = static_cast<unsigned char>(expression[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '\\') {
      // Steps over the escaped character too, so that "\[" does not open a class and "\]" does not
      // close one.
      if (++i == expression.size()) return false;
      const auto e = static_cast<unsigned char>(expression[i]);
      // These letters cannot consume a line break; \s, \W and \D can, and so are refused along
      // with the rest. Escaped punctuation stands for itself and passes.
      if (std::isalnum(e) && std::string_view("wdSbBN").find(static_cast<char>(e)) == std::string_view::npos)
        return false;
      // Inside a class \b means a backspace, not a word boundary, so the list above does not apply
      // there.
      if (in_class && (e == 'b' || e == 'B' || e == 'N')) return false;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < expression.size() && expression[i + 1] == ':') return false;  // [:space:]
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      if (i + 1 < expression.size() && expression[i + 1] == '^') return false;
      in_class = true;
      if (i + 1 < expression.size() && expression[i + 1] == ']') ++i;  // a leading "]" is itself
      continue;
    }
    if (c == '(' && i + 1 < expression.size()) {
      const char next = expression[i + 1];
      if (next == '*') return false;
      // Only the plain group "(?:" is let through, which is also what the whole-word wrapper adds.
      if (next == '?' && (i + 2 >= expression.size() || expression[i + 2] != ':')) return false;
    }
  }
  return !in_class;
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

CompiledQuery::~CompiledQuery() {
  if (code_) pcre2_code_free(as_code(code_));
}

// Checks run from cheap to costly: empty pattern, syntax, compiled size, then whether the
// expression matches empty text. regex_longest is the caller's bound on the length of a regex
// match; scan_block reads that far past a block.
std::expected<std::shared_ptr<const CompiledQuery>, SearchError> compile_query(
    const QueryDto& query, uint64_t regex_longest, Encoding literal_encoding) {
  if (query.pattern.empty()) return std::unexpected(SearchError{SearchError::Kind::EmptyPattern});
  std::string expression = query.regex ? query.pattern : escape_literal(query.pattern);
  // The group keeps alternatives together: "a|b" becomes \b(?:a|b)\b, while without it each \b
  // would bind to one alternative only.
  if (query.whole_word) expression = "\\b(?:" + expression + ")\\b";
  // Invalid UTF-8 in the subject is never matched but is no error either, which lets a window
  // begin or end in the middle of a character.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_MULTILINE;
  if (!query.case_sensitive) options |= PCRE2_CASELESS;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()),
                                   expression.size(), options, &error, &error_offset, context);
  pcre2_compile_context_free(context);
  if (!code)
    return std::unexpected(SearchError{SearchError::Kind::InvalidRegex, pcre2_message(error)});
  // Ownership passes to the object before the next check, so the early returns below free the
  // compiled code through the destructor.
  std::shared_ptr<CompiledQuery> compiled(new CompiledQuery);
  compiled->code_ = code;
  size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  if (size > kMaxCompiledBytes)
    return std::unexpected(SearchError{SearchError::Kind::InvalidRegex,
                                       "the compiled expression is larger than 64 MiB"});
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter still works

  uint32_t min_length = 0;
  pcre2_pattern_info(code, PCRE2_INFO_MINLENGTH, &min_length);
  // The minimum length is only a lower bound, so zero calls for a real trial on empty text. "a*"
  // matches there and is refused; "(?=a)" does not and is accepted, though its matches are empty,
  // which is why scan_block still handles those.
  if (min_length == 0) {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(""), 0, 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    if (rc >= 0) return std::unexpected(SearchError{SearchError::Kind::MatchesEmpty});
  }
  // Line by line only where the expression has no first code unit that PCRE2 would look for
  // itself, and with the case ignored a letter stands for others too (even outside ASCII: K
  // for k).
  uint32_t first_type = 0, last_type = 0, last_unit = 0;
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &first_type);
  pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &last_type);
  pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &last_unit);
  // For \w+@\w+ no first unit is known but "@" must occur in a match, so "@" becomes the line
  // byte. A first type of 2, for matches tied to line starts, is ruled out as well, and so is a
  // unit from 0x80 up, being just part of a character.
  if (first_type == 0 && last_type == 1 && last_unit < 0x80 && !(std::isalpha(static_cast<int>(last_unit)) && !query.case_sensitive) &&
      stays_within_lines(expression))
    compiled->line_byte_ = static_cast<unsigned char>(last_unit);
  // With case ignored a match can take more bytes than the pattern: "k" also matches the
  // three-byte Kelvin sign. A pattern of 3 bytes gets 16, one of 10 bytes gets 40.
  compiled->longest_ =
      query.regex ? regex_longest : std::max<uint64_t>(16, 4 * query.pattern.size());
  if (!query.regex && query.case_sensitive && !query.whole_word &&
      (literal_encoding == Encoding::Utf8 || all_ascii(query.pattern)))
    compiled->literal_ = query.pattern;
  return std::shared_ptr<const CompiledQuery>(std::move(compiled));
}

// Holds what pcre2_match writes to, so two threads must not match with the same scratch at once,
// although they may share the CompiledQuery.
MatchScratch::MatchScratch(const CompiledQuery& query) {
  data_ = pcre2_match_data_create_from_pattern(as_code(query.code()), nullptr);
  auto* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, kMatchLimit);
  pcre2_set_depth_limit(context, kDepthLimit);
  pcre2_set_heap_limit(context, kHeapLimitKib);
  auto* stack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);
  // A failed allocation is tolerated: with no stack assigned, JIT code falls back on its small
  // default one.
  if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
  context_ = context;
  jit_stack_ = stack;
}

MatchScratch::~MatchScratch() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(data_));
  pcre2_match_context_free(static_cast<pcre2_match_context*>(context_));
  // Freed after the context that refers to it, and null if its creation failed.
  if (jit_stack_) pcre2_jit_stack_free(static_cast<pcre2_jit_stack*>(jit_stack_));
}

Matcher::Matcher(std::shared_ptr<const CompiledQuery> query)
    : query_(std::move(query)), scratch_(*query_) {}

// Returns the leftmost match starting at or after from, as offsets into haystack. force_regex
// bypasses the literal route but not the line-by-line one.
Io<std::optional<Match>> Matcher::find(std::string_view haystack, size_t from, bool force_regex) {
  if (from > haystack.size()) return std::nullopt;
  if (query_->literal() && !force_regex) {
    const std::string& needle = *query_->literal();
    const size_t start = find_literal(haystack, from, needle);
    if (start == std::string_view::npos) return std::nullopt;
    return Match{start, start + needle.size()};
  }
  auto* data = static_cast<pcre2_match_data*>(scratch_.data());
  // The subject starts at the haystack's first byte on each call, so the offsets PCRE2 reports
  // need no shifting.
  auto match = [&](size_t end, size_t start) {
    return pcre2_match(as_code(query_->code()), reinterpret_cast<PCRE2_SPTR>(haystack.data()), end, start, 0, data,
                       static_cast<pcre2_match_context*>(scratch_.context()));
  };
  // Stays as it is when the required byte does not occur at all, which then counts as no match.
  int rc = PCRE2_ERROR_NOMATCH;
  if (const auto& byte = query_->line_byte()) {
    // Only the lines that hold the byte can hold a match. The subject keeps the text before the
    // line (for lookbehind at its start) and ends at the line's end, where "$" and "\b" hold
    // as they do before a line break.
    for (size_t at = from; at < haystack.size();) {
      const void* hit = std::memchr(haystack.data() + at, *byte, haystack.size() - at);
      if (!hit) break;
      const size_t z = static_cast<size_t>(static_cast<const char*>(hit) - haystack.data());
      // In "ab\nx@y\nz" searched from 0, the "@" at 4 gives start 3 and end 6. If that line fails,
      // the search goes on at 7. The walk back stops at at, so text before from is never a match
      // start.
      size_t start = z;
      while (start > at && haystack[start - 1] != '\n' && haystack[start - 1] != '\r') --start;
      size_t end = z;
      while (end < haystack.size() && haystack[end] != '\n' && haystack[end] != '\r') ++end;
      rc = match(end, start);
      // Leaves the loop on errors too, not only on a match, so that a limit hit in one line is not
      // hidden by the next.
      if (rc != PCRE2_ERROR_NOMATCH) break;
      at = end + 1;
    }
  } else {
    rc = match(haystack.size(), from);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // A match or depth limit is a failure of the search, never a silent "no match".
  if (rc < 0) return io_fail("the expression could not be matched: " + pcre2_message(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return Match{ovector[0], ovector[1]};
}

// Decodes each byte from 0x80 up by itself, so it fits encodings with one byte per character. For
// such a byte the map records its index and the running total of extra bytes, its own included:
// "a", a byte that becomes two, "b" gives the entry {1, 1}.
DecodedWindow decode_window(std::string_view bytes, Encoding encoding) {
  DecodedWindow window;
  window.text.reserve(bytes.size());
  uint32_t added = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) {
      window.text.push_back(static_cast<char>(byte));
      continue;
    }
    const size_t before = window.text.size();
    window.text += decode_text(encoding, bytes.substr(i, 1));
    added += static_cast<uint32_t>(window.text.size() - before - 1);
    window.map.push_back({static_cast<uint32_t>(i), added});
  }
  return window;
}

// Adds the growth caused by bytes strictly before p. With the entry {1, 1}, position 1 stays 1,
// since the widened character begins there, and 2 becomes 3.
uint64_t to_decoded(const std::vector<PositionEntry>& map, uint64_t p) {
  auto it = std::lower_bound(map.begin(), map.end(), p,
                             [](const PositionEntry& e, uint64_t v) { return e.index < v; });
  return it == map.begin() ? p : p + std::prev(it)->added;
}

// Inverse of to_decoded for positions on character boundaries. index + added is the decoded place
// of a character's last byte and rises along the map, as the binary search needs. With the entry
// {1, 1}, 3 goes back to 2 and 1 stays 1.
uint64_t to_window(const std::vector<PositionEntry>& map, uint64_t d) {
  auto it = std::upper_bound(map.begin(), map.end(), d, [](uint64_t v, const PositionEntry& e) {
    return v < uint64_t{e.index} + e.added;
  });
  return it == map.begin() ? d : d - std::prev(it)->added;
}

ScanContext::ScanContext(const ByteSource& source_in, std::shared_ptr<const CompiledQuery> query_in,
                         uint64_t block_in, Encoding encoding_in, const std::atomic<bool>* stop_in,
                         bool force_regex_in)
    : source(source_in),
      query(query_in),
      block(std::max<uint64_t>(1, block_in)),
      encoding(encoding_in),
      stop(stop_in),
      force_regex(force_regex_in),
      buffer(static_cast<size_t>(block + query_in->longest() + 4)),
      matcher(query_in) {}

// Reports matches that start in [b, e), though they may end beyond e. prev_end goes in and out as
// an absolute offset: the next block resumes there, so a match crossing the border is not
// overlapped by another. A block from 1000 to 2000 with longest 16 reads 996 to 2016; if its last
// match ends at 2003, the next block searches from 2003.
Io<void> scan_block(ScanContext& context, uint64_t b, uint64_t e, uint64_t& prev_end,
                    const std::function<bool(const SearchHit&)>& on_match) {
  // The 4 bytes before the block, enough for any one UTF-8 character, let \b and short lookbehinds
  // see what precedes b.
  const uint64_t w = b < 4 ? 0 : b - 4;
  const uint64_t r = std::min(context.source.len(), saturating_add(e, context.query->longest()));
  if (r <= w) return {};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(r - w, context.buffer.size()));
  auto got = read_fully(context.source, w, context.buffer.data(), want);
  if (!got) return std::unexpected(got.error());
  const uint64_t n = *got;
  // n can be smaller than asked for after a short read. If start then lies beyond the data, the
  // loop below does not run.
  const uint64_t limit = std::min(e - w, n);
  const uint64_t start = std::max(prev_end, b) - w;
  std::string_view haystack(context.buffer.data(), n);
  DecodedWindow decoded;
  const bool decode = context.encoding != Encoding::Utf8;
  if (decode) {
    decoded = decode_window(haystack, context.encoding);
    haystack = decoded.text;
  }
  const uint64_t limit_h = decode ? to_decoded(decoded.map, limit) : limit;
  size_t pos = static_cast<size_t>(decode ? to_decoded(decoded.map, start) : start);
  while (pos <= haystack.size()) {
    auto found = context.matcher.find(haystack, pos, context.force_regex);
    if (!found) return std::unexpected(found.error());
    // A match starting at or past the limit belongs to the next block, and prev_end must not move
    // for it.
    if (!*found || (*found)->start >= limit_h) break;
    const Match m = **found;
    const uint64_t s = decode ? to_window(decoded.map, m.start) : m.start;
    const uint64_t t = decode ? to_window(decoded.map, m.end) : m.end;
    prev_end = w + t;
    // After an empty match the search has to move on by one or it would find the same place
    // forever. The loop below then skips continuation bytes, so that it resumes at the start of a
    // character.
    pos = m.end > m.start ? m.end : m.start + 1;
    while (pos < haystack.size() && (static_cast<unsigned char>(haystack[pos]) & 0xC0) == 0x80)
      ++pos;
    const SearchHit hit{w + s, static_cast<uint32_t>(std::min<uint64_t>(t - s, UINT32_MAX))};
    // Stopping at the callback's wish is still success, and prev_end already covers this hit.
    if (!on_match(hit)) break;
  }
  return {};
}

// Returns nothing both when no match starts in [from, to) and when stop was set, so a caller that
// cares has to look at stop itself.
Io<std::optional<SearchHit>> find_first_in_range(ScanContext& context, uint64_t from, uint64_t to) {
  for (uint64_t b = from; b < to;) {
    if (context.stop && context.stop->load()) return std::nullopt;
    const uint64_t e = std::min(to, saturating_add(b, context.block));
    // No end is carried over between blocks, because the first hit ends the search.
    uint64_t prev = b;
    std::optional<SearchHit> first;
    auto done = scan_block(context, b, e, prev, [&](const SearchHit& hit) {
      first = hit;
      return false;
    });
    if (!done) return std::unexpected(done.error());
    if (first) return first;
    b = e;
  }
  return std::nullopt;
}

// Goes back in strides of step, scans each one forwards and keeps its last hit. From 0 to 100 with
// step 40 it tries 60 to 100, 20 to 60, then 0 to 20. step must be above zero for end to move.
Io<std::optional<SearchHit>> find_last_in_range(ScanContext& context, uint64_t from, uint64_t to,
                                                uint64_t step) {
  for (uint64_t end = to; from < end;) {
    const uint64_t start = std::max(from, end < step ? 0 : end - step);
    std::optional<SearchHit> last;
    // Shared by the blocks of one stride, so that matches do not overlap across block borders
    // within it.
    uint64_t prev = start;
    for (uint64_t b = start; b < end;) {
      // A stop also drops a hit already found in this stride, as a later one might have followed.
      if (context.stop && context.stop->load()) return std::nullopt;
      const uint64_t e = std::min(end, saturating_add(b, context.block));
      auto done = scan_block(context, b, e, prev, [&](const SearchHit& hit) {
        last = hit;
        return true;
      });
      if (!done) return std::unexpected(done.error());
      b = e;
    }
    if (last) return last;
    end = start;
  }
  return std::nullopt;
}

SearchError search_read_error(const IoError& error) {
  return SearchError{SearchError::Kind::Read, error.text()};
}

}  // namespace uvo::large
