/*
 * Checks the search on texts held in memory: compiling queries, the match positions they give, and
 * the background job built on top. Several tests compare two ways to one result, such as byte
 * search against the expression, or parallel ranges against the sequential scan in all_hits. The
 * job tests fill a SearchJob through run_search, which returns after its workers have ended, and
 * then look at its counters and hits. Random texts come from fixed seeds, so a failure can be
 * repeated.
 */
#include "large/search.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "large/search_job.hpp"

namespace uvo::large {
namespace {

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t len() const override { return bytes_.size(); }
  Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override {
    // Fails a read that asks for bytes past fail_at_, even if it starts before: with 5000, a read
    // of 300 bytes from 4800 fails. The count is compared as requested, before it is cut to the
    // text's length.
    if (fail_at_ && offset + count > *fail_at_ && offset < len()) return io_fail("disk gone");
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(count, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  Io<SourceFingerprint> fingerprint() const override { return SourceFingerprint{len()}; }
  void remove_file(const std::filesystem::path&) override {}
  // Set this before the search starts, as several workers read it without a lock.
  std::optional<uint64_t> fail_at_;

 private:
  std::string bytes_;
};

QueryDto literal(std::string pattern) {
  return {std::move(pattern), false, true, false};
}

std::shared_ptr<const CompiledQuery> compiled(const QueryDto& query,
                                              Encoding encoding = Encoding::Utf8) {
  auto made = compile_query(query, kRegexLongest, encoding);
  EXPECT_TRUE(made) << query.pattern;
  return made ? *made : nullptr;
}

// Every match of a query in one sequential scan of the whole text.
std::vector<SearchHit> all_hits(const std::string& text, const QueryDto& query, uint64_t block,
                                Encoding encoding = Encoding::Utf8, bool force_regex = false) {
  StringSource source(text);
  ScanContext context(source, compiled(query, encoding), block, encoding, nullptr, force_regex);
  std::vector<SearchHit> hits;
  // Carried from block to block, so that a match running over a block's end rules out overlapping
  // matches in the next one.
  uint64_t prev = 0;
  for (uint64_t b = 0; b < text.size(); b += block) {
    EXPECT_TRUE(scan_block(context, b, std::min<uint64_t>(text.size(), b + block), prev,
                           [&](const SearchHit& hit) {
                             hits.push_back(hit);
                             return true;
                           }));
  }
  return hits;
}

std::vector<uint64_t> offsets(const std::vector<SearchHit>& hits) {
  std::vector<uint64_t> out;
  for (const auto& h : hits) out.push_back(h.offset);
  return out;
}

TEST(SearchQuery, CompileFailuresAndLongest) {
  struct Case {
    QueryDto query;
    std::optional<SearchError::Kind> error;
  };
  // a* and ^$ match an empty text and are refused. \b never matches an empty text and is expected
  // to compile, although its matches have no length.
  const Case cases[] = {
      {literal(""), SearchError::Kind::EmptyPattern},
      {{"", true, false, true}, SearchError::Kind::EmptyPattern},
      {literal(" "), std::nullopt},
      {literal("("), std::nullopt},
      {{"(", true, true, false}, SearchError::Kind::InvalidRegex},
      {{"a*", true, true, false}, SearchError::Kind::MatchesEmpty},
      {{"^$", true, true, false}, SearchError::Kind::MatchesEmpty},
      {{"\\b", true, true, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto made = compile_query(c.query, kRegexLongest);
    EXPECT_EQ(made ? std::nullopt : std::optional(made.error().kind), c.error) << c.query.pattern;
  }
  // Seven letters give 4 * 7 = 28; one letter would give 4 and gets the minimum of 16. The
  // expression gets the limit passed in.
  EXPECT_EQ((*compile_query(literal("abcdefg"), kRegexLongest))->longest(), 28u);
  EXPECT_EQ((*compile_query(literal("a"), kRegexLongest))->longest(), 16u);
  EXPECT_EQ((*compile_query({"a.", true, true, false}, kRegexLongest))->longest(), kRegexLongest);
  EXPECT_TRUE(compile_query({"(", true, true, false}, kRegexLongest)
                  .error()
                  .text()
                  .starts_with("invalid regular expression: "));
}

TEST(SearchQuery, MatchesAsTheFlagsSay) {
  struct Case {
    std::string text;
    QueryDto query;
    std::vector<uint64_t> offsets;
  };
  // Offsets count document bytes. cat is a whole word at 0 and 16 but not inside concat or cats,
  // and whole_word binds the entire alternation, so the ca of cat is no match. Invalid UTF-8 bytes
  // take one place each, and even the dot passes over them. In the last text \r\n is one line
  // break and a lone \r is another, so lines start at 0, 2, 5 and 7.
  const Case cases[] = {
      {"axb a.b", literal("a.b"), {4}},
      {"cat concat cats cat.", {"cat", false, true, true}, {0, 16}},
      {"cat ca do", {"ca|do", true, true, true}, {4, 7}},
      {"Word word WORD", {"WORD", false, false, false}, {0, 5, 10}},
      {"x\xFFy\xC3(ab", literal("ab"), {5}},
      {"\xFF.\xFE", {".", true, true, false}, {1}},
      {"a\nb\r\nc\rd", {"^.", true, true, false}, {0, 2, 5, 7}},
  };
  for (const Case& c : cases) {
    // One-byte blocks put an edge inside each longer match; 64 bytes hold each text whole.
    for (uint64_t block : {uint64_t{1}, uint64_t{3}, uint64_t{64}})
      EXPECT_EQ(offsets(all_hits(c.text, c.query, block)), c.offsets)
          << c.query.pattern << " block " << block;
  }
  // In windows-1252 the euro sign finds the byte 0x80, one document byte long.
  auto euro = all_hits("ab\x80x\x80", literal("€"), 2, Encoding::Windows1252);
  // The euro sign takes 3 bytes in UTF-8, so the length 1 shows that hits are carried back to the
  // document's bytes.
  EXPECT_EQ(euro, (std::vector<SearchHit>{{2, 1}, {4, 1}}));
  // The hit is 4 bytes here but would be 5 in UTF-8; the second word goes on with an s and is no
  // whole word.
  auto word = all_hits("caf\xE9 caf\xE9s", {"café", false, false, true}, 4, Encoding::Iso8859_1);
  EXPECT_EQ(word, (std::vector<SearchHit>{{0, 4}}));
}

// The byte-search path and the expression path find the same matches.
TEST(SearchQuery, LiteralPathEqualsTheExpression) {
  std::mt19937 rng(3);
  // Mixes valid letters, line breaks, a stray byte and a three-byte character cut short.
  const std::string alphabet[] = {"a", "b", "\n", "\r", "\xC3\xA9", "\xFF", "\xE2\x82", "ab"};
  for (const std::string& pattern :
       {std::string("ab"), std::string("a"), std::string("é"), std::string("b\r\na"),
        std::string("aa"), std::string("abab\na"), std::string("aaaaaaaaaaaaaaaaaab")}) {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += alphabet[rng() % 8];
    // Without a literal both calls would run the expression, and the comparison would prove
    // nothing.
    ASSERT_TRUE(compiled(literal(pattern))->literal());
    EXPECT_EQ(all_hits(text, literal(pattern), 97),
              all_hits(text, literal(pattern), 97, Encoding::Utf8, true))
        << pattern;
  }
}

// An expression that keeps within lines is matched line by line over the lines that hold a
// byte every match needs: the matches are those of the whole window. The empty lookahead at the
// end changes no match and keeps the expression whole-window.
TEST(SearchQuery, LineByLineMatchingEqualsTheWholeWindow) {
  std::mt19937 rng(5);
  const std::string alphabet[] = {"q", "k", "l", "y", "7", " xyz", "\n", "\r", "\r\n", "é", "\xFF", "ab", " ", "3"};
  struct Case {
    std::string pattern;
    bool case_sensitive;
    bool confined;
  };
  const Case cases[] = {
      {"(q\\w+k|l\\w+y).*(\\d)7 xyz$", true, true},
      {"(?:^|3)ab.*y", true, true},
      {"^ab.*y", true, false},      // PCRE2 finds the lines' starts itself
      {"\\bab\\b.*\\d7|q\\d7", true, true},
      {"ab|y", true, false},        // no byte that every match needs
      {"[a-z]+y\\S*", true, true},
      {"[lk].*?7", false, true},
      {"(?:é|q)\\w*k", true, true},
      {"a\\s*y", true, false},      // white space takes line breaks
      {"[^q]y", true, false},       // so does a negated class
      {"k.*(?=y)", true, false},    // and lookarounds are not weighed
      {"ly", false, false},         // y stands for Y too
  };
  for (const Case& c : cases) {
    const QueryDto query{c.pattern, true, c.case_sensitive, false};
    const QueryDto whole{c.pattern + "(?=)", true, c.case_sensitive, false};
    // The reference must match over the whole window, or both sides could take the same path.
    ASSERT_FALSE(compiled(whole)->line_byte());
    EXPECT_EQ(compiled(query)->line_byte().has_value(), c.confined) << c.pattern;
    for (int round = 0; round < 4; ++round) {
      std::string text;
      for (int i = 0; i < 3000; ++i) text += alphabet[rng() % std::size(alphabet)];
      for (uint64_t block : {uint64_t{61}, uint64_t{4096}})
        EXPECT_EQ(all_hits(text, query, block), all_hits(text, whole, block)) << c.pattern << " block " << block;
    }
  }
}

TEST(SearchQuery, FindFirstAndLast) {
  std::string text(10 << 20, 'x');
  text.replace(1, 3, "key");
  StringSource source(text);
  ScanContext context(source, compiled(literal("key")), 4 << 20, Encoding::Utf8);
  // The one match lies at the very front, so the search from the back has to pass two empty steps
  // of 4 MiB first.
  EXPECT_EQ(**find_last_in_range(context, 0, text.size(), 4 << 20), (SearchHit{1, 3}));
  EXPECT_EQ(**find_first_in_range(context, 0, text.size()), (SearchHit{1, 3}));
  // The match at 1 starts before from, so it does not count, although its last bytes lie in the
  // range.
  EXPECT_FALSE(*find_first_in_range(context, 2, text.size()));
  // A match that starts 2 bytes before a block's end is found once, in that block.
  StringSource small("....key....key");
  ScanContext straddle(small, compiled(literal("key")), 6, Encoding::Utf8);
  // The first match covers bytes 4 to 6 and the first block ends before 6, so its last byte lies
  // in the next block.
  EXPECT_EQ(**find_first_in_range(straddle, 0, 14), (SearchHit{4, 3}));
  EXPECT_EQ(**find_last_in_range(straddle, 0, 14, 5), (SearchHit{11, 3}));
}

struct JobCase {
  std::string text;
  QueryDto query;
  SearchParams params;
};

// The caller passes the job in to check its counters afterwards. hits needs no lock here because
// run_search has joined its workers.
std::vector<SearchHit> job_hits(const JobCase& c, SearchJob& job) {
  StringSource source(c.text);
  run_search(job, source, compiled(c.query, c.params.encoding), c.params);
  return job.hits;
}

// Ranges and blocks of any size, any worker count: the same hits as one sequential scan.
TEST(SearchJob, RangesAndSeamsEqualASequentialScan) {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "aab\n"[rng() % 4];
  // aa can overlap itself across a range's edge, a+b can span several 5-byte ranges, and ^a
  // depends on the byte before the range.
  for (const QueryDto& query :
       {literal("aa"), QueryDto{"a+b", true, true, false}, QueryDto{"^a", true, true, false}}) {
    const auto expected = all_hits(text, query, text.size());
    for (uint64_t range : {uint64_t{5}, uint64_t{64}, uint64_t{1000}}) {
      for (uint64_t threads : {uint64_t{1}, uint64_t{3}}) {
        SearchParams params;
        params.range = range;
        params.block = std::max<uint64_t>(1, range / 3);
        params.threads = threads;
        SearchJob job(text.size());
        EXPECT_EQ(job_hits({text, query, params}, job), expected)
            << query.pattern << " range " << range << " threads " << threads;
        EXPECT_EQ(job.count, expected.size());
        // Scanning a range's start again at the merge adds nothing to scanned, so the sum is
        // exactly the text's length.
        EXPECT_EQ(job.scanned, text.size());
        EXPECT_TRUE(job.done);
      }
    }
  }
  // A run of five letters across a range boundary, wherever it falls: two matches.
  for (uint64_t boundary = 1; boundary < 8; ++boundary) {
    SearchParams params;
    params.range = boundary;
    params.block = 1;
    params.threads = 2;
    SearchJob job(12);
    // At boundary 4 the first range finds the match from 3 to 5. The second finds 4 and 6 on its
    // own, but the merge scans it again from 5, finds 5 and drops both.
    EXPECT_EQ(offsets(job_hits({"xxxaaaaaxxxx", literal("aa"), params}, job)),
              (std::vector<uint64_t>{3, 5}))
        << boundary;
  }
}

TEST(SearchJob, CapsStopsAndFailures) {
  SearchParams params;
  params.range = 1000;
  params.block = 300;
  params.threads = 2;
  // The job stores the first hits only and goes on counting.
  SearchJob capped(20000, 700);
  job_hits({std::string(20000, 'a'), literal("a"), params}, capped);
  // The first range alone has 1000 matches for 700 places, so full is set at its merge and later
  // ranges add to count only.
  EXPECT_EQ(capped.count, 20000u);
  EXPECT_EQ(capped.hits.size(), 700u);
  EXPECT_EQ(capped.hits.back().offset, 699u);
  EXPECT_EQ(next_stored_hit(capped, 0, Direction::Forward), std::nullopt);
  // Asked to end once full, it keeps the same first hits and leaves the rest unscanned.
  SearchParams until_full = params;
  until_full.stop_when_full = true;
  SearchJob first(20000, 700);
  job_hits({std::string(20000, 'a'), literal("a"), until_full}, first);
  EXPECT_EQ(first.hits, capped.hits);
  // Two workers give a gate window of 4, and the first merge sets stop before it moves the gate,
  // so at most 4 ranges, 4000 bytes, are scanned.
  EXPECT_LT(first.scanned, 20000u);
  EXPECT_TRUE(first.done);

  SearchJob complete(10);
  job_hits({"ab.ab.ab..", literal("ab"), params}, complete);
  // Hits lie at 0, 3 and 6. From 4 the next is 6; from 7 none is left and the answer wraps to the
  // first; backward from 0 it wraps to the last.
  EXPECT_EQ(**next_stored_hit(complete, 4, Direction::Forward), (SearchHit{6, 2}));
  EXPECT_EQ(**next_stored_hit(complete, 7, Direction::Forward), (SearchHit{0, 2}));
  EXPECT_EQ(**next_stored_hit(complete, 0, Direction::Backward), (SearchHit{6, 2}));

  SearchJob empty(0);
  job_hits({"", literal("a"), params}, empty);
  // An empty document starts no thread, yet done must be set or a caller polling for it would wait
  // for ever.
  EXPECT_TRUE(empty.done);
  EXPECT_EQ(empty.count, 0u);

  SearchJob stopped(20000);
  stopped.stop = true;
  // The workers see the flag before their first scan and end without a result, which counts as
  // done and cancelled but not as an error.
  job_hits({std::string(20000, 'a'), literal("a"), params}, stopped);
  const SearchStatus status = search_status(stopped);
  EXPECT_TRUE(status.done);
  EXPECT_TRUE(status.cancelled);
  EXPECT_FALSE(status.error);

  StringSource failing(std::string(20000, 'a'));
  failing.fail_at_ = 5000;
  SearchJob broken(20000);
  run_search(broken, failing, compiled(literal("a")), params);
  const SearchStatus failed = search_status(broken);
  EXPECT_EQ(failed.error, "disk gone");
  // The merge ends the other workers through the job's stop flag, so a failed job reports
  // cancelled as well.
  EXPECT_TRUE(failed.cancelled);
  EXPECT_TRUE(failed.done);
}

TEST(SearchJob, WorkerCount) {
  SearchParams params;
  params.threads = 4;
  // 40 MiB fill two and a half of the default ranges, so only 3 of the 4 threads are used; 1 GiB
  // makes 64 ranges and keeps all 4.
  EXPECT_EQ(search_workers(params, 40 << 20), 3u);
  EXPECT_EQ(search_workers(params, 1), 1u);
  EXPECT_EQ(search_workers(params, 1 << 30), 4u);
}

}  // namespace
}  // namespace uvo::large
