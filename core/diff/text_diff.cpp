#include "core/diff/text_diff.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "core/compare/diff_options.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace uvo::diff {
namespace {

// The table's slots are looked up a few texts ahead of their turn: its random reads then
// overlap instead of each waiting for memory.
template <class Text>
std::vector<uint64_t> intern(Interner& interner, const std::vector<Text>& items) {
  constexpr size_t kAhead = 8;
  uint64_t hashes[kAhead];
  std::vector<uint64_t> ids;
  ids.reserve(items.size());
  for (size_t i = 0; i < items.size() + kAhead; ++i) {
    if (i >= kAhead) ids.push_back(interner.id(items[i - kAhead], hashes[i % kAhead]));
    if (i < items.size()) {
      hashes[i % kAhead] = Interner::hash_of(items[i]);
      interner.prefetch(hashes[i % kAhead]);
    }
  }
  return ids;
}

// The ids of the second side, whose lines mostly follow those of the first side in the same
// order: each line is first compared with the line after the one it last matched there, which
// reads both texts in order instead of probing the table at random. A line that differs goes
// through the table; when its text stands once on the first side, the walk goes on from there.
// The ids are those the table alone gives.
template <class Text>
std::vector<uint64_t> intern_following(Interner& interner, const std::vector<Text>& items,
                                       const std::vector<Text>& first, const std::vector<uint64_t>& first_ids) {
  constexpr uint32_t kNone = UINT32_MAX, kMany = UINT32_MAX - 1;
  uint64_t known = 0;
  for (uint64_t id : first_ids) known = std::max(known, id + 1);
  std::vector<uint32_t> only_at(known, kNone);
  for (size_t i = 0; i < first_ids.size() && i < kMany; ++i) {
    uint32_t& at = only_at[first_ids[i]];
    at = at == kNone ? static_cast<uint32_t>(i) : kMany;
  }
  std::vector<uint64_t> ids;
  ids.reserve(items.size());
  size_t next = 0;
  for (const Text& item : items) {
    if (next < first.size() && first[next] == item) {
      ids.push_back(first_ids[next++]);
      continue;
    }
    uint64_t id = interner.id(item);
    ids.push_back(id);
    if (id < known && only_at[id] < kMany) next = only_at[id] + size_t{1};
  }
  return ids;
}

void append_range(std::string& out, size_t start, size_t count) {
  if (count == 0) {
    out += std::to_string(start);
    out += ",0";
  } else if (count == 1) {
    out += std::to_string(start + 1);
  } else {
    out += std::to_string(start + 1);
    out += ',';
    out += std::to_string(count);
  }
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  char last = line.empty() ? '\0' : line.back();
  if (last != '\n' && last != '\r') out += "\n\\ No newline at end of file\n";
}

// UTF-16 length of a UTF-8 text (a four-byte character counts 2, others 1).
size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The character at s[i] and its byte length (invalid bytes count as one non-space character).
char32_t next_char(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return 0xFFFD;
  char32_t c = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

struct Word {
  std::string_view text;
  bool space;
};

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    bool space = is_unicode_whitespace(next_char(text, i, len));
    size_t start = i;
    i += len;
    while (i < text.size()) {
      bool s = is_unicode_whitespace(next_char(text, i, len));
      if (s != space) break;
      i += len;
    }
    words.push_back({text.substr(start, i - start), space});
  }
  return words;
}

void record(std::vector<Range>& ranges, size_t position, size_t length) {
  size_t reach = position == 0 ? 0 : position - 1;
  if (!ranges.empty() && ranges.back().second >= reach) {
    ranges.back().second = position + length;
  } else {
    ranges.push_back({position, position + length});
  }
}

}  // namespace

std::vector<std::string_view> split_lines_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  // Room for lines of 24 bytes on average, fewer than real code has: growing would copy the
  // list, and the room a text does not fill is never touched.
  lines.reserve(text.size() / 24 + 1);
  size_t start = 0;
  // A line ends after an LF, after a CR that no LF follows, or after a CR LF.
  auto end_at = [&](size_t i) {
    if (i < start) return;  // the LF of a CR LF already taken
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  };
  size_t i = 0;
#ifdef __SSE2__
  // Sixteen bytes a step, and each line end in them from a bit mask.
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    auto bits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
    for (; bits; bits &= bits - 1) end_at(i + static_cast<size_t>(std::countr_zero(bits)));
  }
#endif
  for (; i < text.size(); ++i)
    if (text[i] == '\n' || text[i] == '\r') end_at(i);
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_name, std::string_view new_name,
                         std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto old_lines = split_lines_keeping_ends(old_text);
  auto new_lines = split_lines_keeping_ends(new_text);
  // Sized for the first side: the second's lines mostly follow it and never reach the table.
  Interner interner(old_lines.size());
  auto a = intern(interner, old_lines);
  auto b = intern_following(interner, new_lines, old_lines, a);
  Diff d = diff_tokens(a, b, Algorithm::Patience, deadline);

  constexpr size_t kContext = 3;
  std::string out;
  const auto& ops = d.ops;
  size_t k = 0;
  while (k < ops.size()) {
    // Find the next change; a hunk runs from it while equal gaps stay at most 2 * context.
    while (k < ops.size() && ops[k].kind == OpKind::Equal) ++k;
    if (k == ops.size()) break;
    size_t first = k, last = k;
    for (size_t next = k + 1; next < ops.size(); ++next) {
      if (ops[next].kind != OpKind::Equal) {
        last = next;
        continue;
      }
      if (ops[next].old_count > 2 * kContext || next + 1 == ops.size()) break;
    }
    // Leading and trailing context.
    size_t lead = first > 0 ? std::min(kContext, ops[first - 1].old_count) : 0;
    size_t trail = last + 1 < ops.size() ? std::min(kContext, ops[last + 1].old_count) : 0;
    size_t old_start = ops[first].old_index - lead, new_start = ops[first].new_index - lead;
    size_t old_end = ops[last].old_index + ops[last].old_count + trail;
    size_t new_end = ops[last].new_index + ops[last].new_count + trail;
    if (out.empty()) {
      out += "--- ";
      out += old_name;
      out += "\n+++ ";
      out += new_name;
      out += '\n';
    }
    out += "@@ -";
    append_range(out, old_start, old_end - old_start);
    out += " +";
    append_range(out, new_start, new_end - new_start);
    out += " @@\n";
    for (size_t i = old_start; i < old_start + lead; ++i) append_line(out, ' ', old_lines[i]);
    for (size_t p = first; p <= last; ++p) {
      const Op& op = ops[p];
      if (op.kind == OpKind::Equal) {
        for (size_t i = 0; i < op.old_count; ++i)
          append_line(out, ' ', old_lines[op.old_index + i]);
        continue;
      }
      for (size_t i = 0; i < op.old_count; ++i) append_line(out, '-', old_lines[op.old_index + i]);
      for (size_t i = 0; i < op.new_count; ++i) append_line(out, '+', new_lines[op.new_index + i]);
    }
    size_t after = ops[last].old_index + ops[last].old_count;
    for (size_t i = after; i < after + trail; ++i) append_line(out, ' ', old_lines[i]);
    k = last + 1;
  }
  return out;
}

namespace {

template <class Text>
std::vector<ChangeBlock> hunks_of(const std::vector<Text>& old_lines, const std::vector<Text>& new_lines,
                                  std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Sized for the first side: the second's lines mostly follow it and never reach the table.
  Interner interner(old_lines.size());
  std::vector<uint64_t> a = intern(interner, old_lines);
  std::vector<uint64_t> b = intern_following(interner, new_lines, old_lines, a);
  Diff d = diff_tokens(a, b, Algorithm::Patience, deadline);
  return ops_to_change_blocks(d.ops);
}

}  // namespace

std::vector<ChangeBlock> line_hunks(std::string_view old_text, std::string_view new_text,
                                    const DiffOptions& options, std::chrono::milliseconds limit) {
  // Without options a line compares as it stands: no copies of the texts are needed.
  if (!options.any()) return hunks_of(diff_lines(old_text), diff_lines(new_text), limit);
  auto normalized = [&](std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view line : diff_lines(text))
      lines.push_back(normalize_diff_line(line, options));
    return lines;
  };
  return hunks_of(normalized(old_text), normalized(new_text), limit);
}

WordRanges word_ranges(std::string_view old_text, std::string_view new_text,
                       std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto old_words = split_words(old_text);
  auto new_words = split_words(new_text);
  Interner interner;
  std::vector<uint64_t> a, b;
  for (const Word& w : old_words) a.push_back(interner.id(w.text));
  for (const Word& w : new_words) b.push_back(interner.id(w.text));
  Diff d = diff_tokens(a, b, Algorithm::Myers, deadline);
  WordRanges out;
  size_t old_pos = 0, new_pos = 0;
  for (const Op& op : d.ops) {
    for (size_t i = 0; i < op.old_count; ++i) {
      const Word& w = old_words[op.old_index + i];
      size_t len = utf16_length(w.text);
      if (op.kind != OpKind::Equal && !w.space) record(out.old_ranges, old_pos, len);
      old_pos += len;
    }
    for (size_t j = 0; j < op.new_count; ++j) {
      const Word& w = new_words[op.new_index + j];
      size_t len = utf16_length(w.text);
      if (op.kind != OpKind::Equal && !w.space) record(out.new_ranges, new_pos, len);
      new_pos += len;
    }
  }
  return out;
}

}  // namespace uvo::diff
