#pragma once
// Search queries and the block-wise scan of a large document. A query compiles into a PCRE2
// expression (JIT, UTF, UCP, invalid bytes never match, multi-line with CR/LF line breaks); a
// plain case-sensitive literal also gets a byte-search path whose results equal the expression's.
// Windows of a single-byte document are decoded to UTF-8 and matches carried back to bytes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "large/byte_source.hpp"
#include "large/encodings.hpp"
#include "large/large_errors.hpp"

namespace uvo::large {

struct QueryDto {
  std::string pattern;
  bool regex = false;
  bool case_sensitive = true;
  bool whole_word = false;
  bool operator==(const QueryDto&) const = default;
};

struct SearchHit {
  uint64_t offset = 0;
  uint32_t len = 0;
  bool operator==(const SearchHit&) const = default;
};

inline constexpr uint64_t kRegexLongest = 1048576;

// Shared read-only by every thread of a search; each thread matches with its own Matcher.
class CompiledQuery {
 public:
  ~CompiledQuery();
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;

  uint64_t longest() const { return longest_; }
  // The literal bytes searched byte-wise (without the expression), when the query allows it.
  const std::optional<std::string>& literal() const { return literal_; }
  void* code() const { return code_; }
  // A byte that every match holds, when no match can hold a line break: matching then goes
  // only over the lines that hold the byte, each as a subject of its own.
  const std::optional<unsigned char>& line_byte() const { return line_byte_; }

 private:
  CompiledQuery() = default;
  friend std::expected<std::shared_ptr<const CompiledQuery>, SearchError> compile_query(
      const QueryDto&, uint64_t, Encoding);
  void* code_ = nullptr;  // pcre2_code_8
  uint64_t longest_ = 16;
  std::optional<std::string> literal_;
  std::optional<unsigned char> line_byte_;
};

// literal_encoding: the document's encoding, which decides whether the literal path applies.
std::expected<std::shared_ptr<const CompiledQuery>, SearchError> compile_query(
    const QueryDto& query, uint64_t regex_longest, Encoding literal_encoding = Encoding::Utf8);

// A match in a haystack: [start, end).
struct Match {
  size_t start = 0;
  size_t end = 0;
};

// One thread's means of running a compiled query: PCRE2 match data, and a match context with
// the engine's match, depth and heap limits and a JIT stack of its own.
class MatchScratch {
 public:
  explicit MatchScratch(const CompiledQuery& query);
  ~MatchScratch();
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
  void* data() const { return data_; }        // pcre2_match_data_8
  void* context() const { return context_; }  // pcre2_match_context_8

 private:
  void* data_ = nullptr;
  void* context_ = nullptr;
  void* jit_stack_ = nullptr;
};

// The per-thread matching state.
class Matcher {
 public:
  explicit Matcher(std::shared_ptr<const CompiledQuery> query);
  // The first match starting at or after from; the bytes before from are context. force_regex
  // skips the literal path (tests compare the two).
  Io<std::optional<Match>> find(std::string_view haystack, size_t from, bool force_regex = false);

 private:
  std::shared_ptr<const CompiledQuery> query_;
  MatchScratch scratch_;
};

struct PositionEntry {
  uint32_t index = 0;
  uint32_t added = 0;
};
struct DecodedWindow {
  std::string text;
  std::vector<PositionEntry> map;
};
DecodedWindow decode_window(std::string_view bytes, Encoding encoding);
uint64_t to_decoded(const std::vector<PositionEntry>& map, uint64_t p);
uint64_t to_window(const std::vector<PositionEntry>& map, uint64_t d);

// What every scan needs; one per thread.
struct ScanContext {
  ScanContext(const ByteSource& source, std::shared_ptr<const CompiledQuery> query, uint64_t block,
              Encoding encoding, const std::atomic<bool>* stop = nullptr, bool force_regex = false);
  const ByteSource& source;
  std::shared_ptr<const CompiledQuery> query;
  uint64_t block;
  Encoding encoding;
  const std::atomic<bool>* stop;
  bool force_regex;
  std::vector<char> buffer;
  Matcher matcher;
};

// Examines [b, e): every accepted match starting there goes to on_match (false stops the
// block); prev_end is the end of the previous accepted match and is advanced.
Io<void> scan_block(ScanContext& context, uint64_t b, uint64_t e, uint64_t& prev_end,
                    const std::function<bool(const SearchHit&)>& on_match);

Io<std::optional<SearchHit>> find_first_in_range(ScanContext& context, uint64_t from, uint64_t to);
Io<std::optional<SearchHit>> find_last_in_range(ScanContext& context, uint64_t from, uint64_t to,
                                                uint64_t step);

SearchError search_read_error(const IoError& error);

}  // namespace uvo::large
