/*
 * Ranks paths against a query in two passes. fuzzy_query turns the query into atoms, drops paths
 * that cannot match, loads each remaining path into one Matcher and adds up the atoms' scores;
 * after sorting and cutting to the limit, the rows left are loaded and matched again to collect
 * positions. Matcher::load has to come before match, which reads the characters and bonuses that
 * load leaves in the object. Query and paths are split by the same Clusters, so one needle
 * character compares with one path character.
 */
#include "core/fuzzy/fuzzy.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

namespace uvo {
namespace {

constexpr int kMatch = 16;
// A gap of g skipped characters costs 3 + (g - 1): one skipped character costs 3, three cost 5.
constexpr int kGapStart = -3;
constexpr int kGapExtension = -1;
constexpr int kDelimiterBonus = 9;
constexpr int kWhiteBonus = 8;
constexpr int kNonWordBonus = 8;
constexpr int kCamelBonus = 7;
constexpr int kConsecutiveBonus = 4;
constexpr int kFirstCharMultiplier = 2;
// Marks a cell where no match ends; far below real scores, yet with room to subtract without
// overflow.
constexpr int kNone = INT_MIN / 2;

enum class Kind { Fuzzy, Substring, Prefix, Postfix, Exact };

struct Atom {
  // Stored already folded by the flags below, so a path needs the same folding before it is
  // compared.
  std::u32string needle;
  Kind kind = Kind::Fuzzy;
  bool negative = false;
  bool ignore_case = false;
  bool normalize = false;
  bool ascii = false;  // the needle is all ASCII
};

// ---- characters ---------------------------------------------------------------------------

// The base letter of each BMP character (its first code point after canonical decomposition).
const std::vector<char32_t>& base_letters() {
  static std::vector<char32_t> table = [] {
    std::vector<char32_t> t(0x10000);
    UErrorCode error = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(error);
    for (char32_t c = 0; c < 0x10000; ++c) {
      // Identity is the default, so characters without a decomposition, and the whole table if ICU
      // fails, stand for themselves. U+00E9 becomes "e".
      t[c] = c;
      icu::UnicodeString d;
      if (c >= 0x80 && U_SUCCESS(error) && nfd->getDecomposition(static_cast<UChar32>(c), d) &&
          d.length() > 0)
        t[c] = static_cast<char32_t>(d.char32At(0));
    }
    return t;
  }();
  return table;
}

char32_t base_letter(char32_t c) {
  return c < 0x10000 ? base_letters()[c] : c;
}

char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Order matters: is_word counts everything from Lower on as a word character.
enum class Class : uint8_t { White, Delimiter, NonWord, Lower, Upper, Letter, Number };

Class class_of(char32_t c) {
  if (c < 0x80) {
    if (c >= 'a' && c <= 'z') return Class::Lower;
    if (c >= 'A' && c <= 'Z') return Class::Upper;
    if (c >= '0' && c <= '9') return Class::Number;
    if (c == '/' || c == '\\') return Class::Delimiter;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
      return Class::White;
    return Class::NonWord;
  }
  if (u_isUWhiteSpace(static_cast<UChar32>(c))) return Class::White;
  if (u_islower(static_cast<UChar32>(c))) return Class::Lower;
  if (u_isupper(static_cast<UChar32>(c))) return Class::Upper;
  if (u_isalpha(static_cast<UChar32>(c))) return Class::Letter;
  if (u_isdigit(static_cast<UChar32>(c))) return Class::Number;
  return Class::NonWord;
}

bool is_word(Class c) {
  return c >= Class::Lower;
}

// Rates how well cur starts a word after prev. In "UserTest2" the "T" after "r" and the "2" after
// "t" earn 7 each, the lower-case letters 0.
int bonus_between(Class prev, Class cur) {
  if (is_word(cur)) {
    if (prev == Class::Delimiter) return kDelimiterBonus;
    if (prev == Class::White) return kWhiteBonus;
    if (prev == Class::NonWord) return kNonWordBonus;
    if (prev == Class::Lower && cur == Class::Upper) return kCamelBonus;
    if (prev != Class::Number && cur == Class::Number) return kCamelBonus;
    return 0;
  }
  if (cur == Class::Delimiter) return kDelimiterBonus;
  if (cur == Class::White) return kWhiteBonus;
  return kNonWordBonus;
}

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// ---- texts --------------------------------------------------------------------------------

// A path as the matcher sees it: bytes when ASCII, else one character per grapheme cluster.
class Clusters {
 public:
  // Outside ASCII only the first code point of a cluster is kept: "e" plus a combining accent
  // yields a single "e", so an index into out counts clusters, not bytes.
  void load(std::string_view text, std::u32string& out) {
    out.clear();
    if (all_ascii(text)) {
      out.assign(text.begin(), text.end());
      return;
    }
    UErrorCode error = U_ZERO_ERROR;
    if (!iterator_) {
      iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), error));
      if (U_FAILURE(error)) iterator_.reset();
    }
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &error);
    if (!iterator_ || U_FAILURE(error)) {
      code_points(text, out);
      utext_close(ut);
      return;
    }
    iterator_->setText(ut, error);
    int32_t start = iterator_->first();
    for (int32_t end = iterator_->next(); end != icu::BreakIterator::DONE;
         end = iterator_->next()) {
      // Boundaries over a UTF-8 UText are byte offsets, so start can index text directly;
      // malformed bytes decode to U+FFFD.
      int32_t i = start;
      UChar32 c;
      U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), i,
                      static_cast<int32_t>(text.size()), c);
      out.push_back(static_cast<char32_t>(c));
      start = end;
    }
    utext_close(ut);
  }

 private:
  static void code_points(std::string_view text, std::u32string& out) {
    int32_t i = 0, n = static_cast<int32_t>(text.size());
    while (i < n) {
      UChar32 c;
      U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
      out.push_back(static_cast<char32_t>(c));
    }
  }
  std::unique_ptr<icu::BreakIterator> iterator_;
};

// ---- the query ----------------------------------------------------------------------------

std::vector<Atom> parse_query(std::string_view query, Clusters& clusters) {
  std::vector<std::string> pieces;
  std::string piece;
  for (size_t i = 0; i < query.size(); ++i) {
    if (query[i] == ' ' && !(i > 0 && query[i - 1] == '\\')) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += query[i];
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));

  std::vector<Atom> atoms;
  for (std::string_view p : pieces) {
    Atom atom;
    // Marks are peeled in a fixed order: "!", then "^" or "'", then a final "$". "!^a$" is thus a
    // negated Exact atom.
    if (p.starts_with("!")) {
      atom.negative = true;
      p.remove_prefix(1);
    } else if (p.starts_with("\\!")) {
      p.remove_prefix(1);
    }
    std::string text;
    if (p.starts_with("^")) {
      atom.kind = Kind::Prefix;
      p.remove_prefix(1);
    } else if (p.starts_with("'")) {
      atom.kind = Kind::Substring;
      p.remove_prefix(1);
    } else if (p.starts_with("\\^") || p.starts_with("\\'")) {
      p.remove_prefix(1);
    }
    bool plain_dollar = false;
    if (p.ends_with("\\$")) {
      p.remove_suffix(2);
      plain_dollar = true;
    } else if (p.ends_with("$")) {
      p.remove_suffix(1);
      // "a$" becomes Postfix; "^a$" and also "'a$" become Exact.
      atom.kind = atom.kind == Kind::Fuzzy ? Kind::Postfix : Kind::Exact;
    }
    // A negated fuzzy atom would reject paths that merely have its letters scattered in order, so
    // "!test" means the unbroken text. Coming after the "$" check, this leaves "!.php$" a Postfix.
    if (atom.negative && atom.kind == Kind::Fuzzy) atom.kind = Kind::Substring;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '\\' && i + 1 < p.size() && p[i + 1] == ' ') continue;
      text += p[i];
    }
    if (plain_dollar) text += '$';
    clusters.load(text, atom.needle);
    // The matching code reads needle[0], front() and back() unchecked and relies on this; a lone
    // "!" or "^" adds no atom.
    if (atom.needle.empty()) continue;

    bool ascii = all_ascii(text);
    // Case and accents are decided per atom: in "User test" only "User" is case-sensitive. Outside
    // ASCII, a character that folding changes counts as upper case.
    bool upper = false, accented = false;
    for (char32_t c : atom.needle) {
      upper |= ascii ? (c >= 'A' && c <= 'Z') : fold(c) != c;
      accented |= base_letter(c) != c;
    }
    atom.ignore_case = !upper;
    atom.normalize = !accented;
    atom.ascii = ascii;
    for (char32_t& c : atom.needle) {
      // Same order as in match, base letter before case, so that both sides end at the same
      // character.
      if (atom.normalize) c = base_letter(c);
      if (atom.ignore_case) c = fold(c);
    }
    atoms.push_back(std::move(atom));
  }
  return atoms;
}

// ---- matching -----------------------------------------------------------------------------

struct Match {
  int score = 0;
  // Ascending indices into the loaded path's characters. fuzzy leaves them empty unless asked;
  // substring and anchored fill them either way.
  std::vector<uint32_t> positions;
};

class Matcher {
 public:
  // The path's characters and their word-start bonuses.
  void load(std::string_view path) {
    clusters_.load(path, chars_);
    bonus_.resize(chars_.size());
    Class prev = Class::Delimiter;  // the start of a path counts as following a delimiter
    for (size_t j = 0; j < chars_.size(); ++j) {
      Class cur = class_of(chars_[j]);
      // Taken from the unfolded characters, so the "T" of "UserTest" still counts as a word start
      // when case is ignored.
      bonus_[j] = static_cast<int8_t>(bonus_between(prev, cur));
      prev = cur;
    }
  }

  std::optional<Match> match(const Atom& atom, bool positions) {
    keys_.resize(chars_.size());
    for (size_t j = 0; j < chars_.size(); ++j) {
      char32_t c = chars_[j];
      if (atom.normalize) c = base_letter(c);
      if (atom.ignore_case) c = fold(c);
      keys_[j] = c;
    }
    switch (atom.kind) {
      case Kind::Fuzzy:
        return fuzzy(atom.needle, positions);
      case Kind::Substring:
        return substring(atom.needle);
      case Kind::Prefix:
      case Kind::Postfix:
      case Kind::Exact:
        return anchored(atom.needle, atom.kind);
    }
    return std::nullopt;
  }

  Clusters& clusters() { return clusters_; }

 private:
  // Scores n unbroken characters from p; the caller has checked that they fit. For "main" in
  // "/a/main.c", "m" follows "/" and gives 16 + 9 * 2 = 34, the other three 16 + 9 each, in total
  // 109.
  Match run_at(size_t p, size_t n) const {
    Match m;
    int chain = bonus_[p];
    m.score = kMatch + bonus_[p] * kFirstCharMultiplier;
    m.positions.push_back(static_cast<uint32_t>(p));
    for (size_t k = 1; k < n; ++k) {
      // The first character's bonus carries through the whole run; fuzzy uses the same formula for
      // neighbouring matches.
      m.score += kMatch + std::max({static_cast<int>(bonus_[p + k]), kConsecutiveBonus, chain});
      m.positions.push_back(static_cast<uint32_t>(p + k));
    }
    return m;
  }

  bool equal_at(const std::u32string& needle, size_t p) const {
    return std::equal(needle.begin(), needle.end(), keys_.begin() + static_cast<ptrdiff_t>(p));
  }

  std::optional<Match> substring(const std::u32string& needle) const {
    std::optional<Match> best;
    if (needle.size() > keys_.size()) return best;
    // Each occurrence is scored, as a later one may start a word: for "'test" in "/latest/test"
    // the first gives 76, the second 109. Equal scores keep the leftmost.
    for (size_t p = 0; p + needle.size() <= keys_.size(); ++p) {
      if (keys_[p] != needle[0] || !equal_at(needle, p)) continue;
      Match m = run_at(p, needle.size());
      if (!best || m.score > best->score) best = std::move(m);
    }
    return best;
  }

  std::optional<Match> anchored(const std::u32string& needle, Kind kind) const {
    auto white = [&](size_t j) { return class_of(chars_[j]) == Class::White; };
    size_t begin = 0, end = keys_.size();
    // White space at an anchored end of the path is skipped unless the needle itself has white
    // space there.
    if (kind != Kind::Postfix && class_of(needle.front()) != Class::White)
      while (begin < end && white(begin)) ++begin;
    if (kind != Kind::Prefix && class_of(needle.back()) != Class::White)
      while (end > begin && white(end - 1)) --end;
    // Also keeps end - needle.size() below from wrapping.
    if (end - begin < needle.size()) return std::nullopt;
    if (kind == Kind::Exact && end - begin != needle.size()) return std::nullopt;
    size_t p = kind == Kind::Postfix ? end - needle.size() : begin;
    if (!equal_at(needle, p)) return std::nullopt;
    return run_at(p, needle.size());
  }

  // Finds the best placement by dynamic programming: row i stands for needle[i], column jj for
  // path character first + jj, and a cell holds the best score of the needle up to i with
  // needle[i] matched at that column.
  std::optional<Match> fuzzy(const std::u32string& needle, bool positions) {
    size_t n = needle.size(), m = keys_.size();
    // Quick rejection, and the window in which a match can lie.
    size_t j = 0, first = SIZE_MAX;
    for (size_t i = 0; i < n; ++i, ++j) {
      while (j < m && keys_[j] != needle[i]) ++j;
      if (j == m) return std::nullopt;
      if (i == 0) first = j;
    }
    // Ends the window just past the last place the needle's last character occurs. For "ac" in
    // "xabcd", first is 1, last 4 and w 3.
    size_t last = m;
    while (last > 0 && keys_[last - 1] != needle[n - 1]) --last;
    size_t w = last - first;

    score_.assign(n * w, kNone);
    chain_.assign(n * w, 0);
    diagonal_.assign(n * w, 0);
    auto at = [w](size_t i, size_t jj) { return i * w + jj; };
    for (size_t jj = 0; jj < w; ++jj) {
      if (keys_[first + jj] != needle[0]) continue;
      score_[at(0, jj)] = kMatch + bonus_[first + jj] * kFirstCharMultiplier;
      chain_[at(0, jj)] = bonus_[first + jj];
    }
    for (size_t i = 1; i < n; ++i) {
      int run = kNone;  // best predecessor with a gap of at least one character
      for (size_t jj = 0; jj < w; ++jj) {
        // jj - 2 is the nearest predecessor that leaves a character out. Each step right makes
        // older gaps one longer, so one running maximum covers them all. It is updated before the
        // key test below, because columns that do not match widen the gap too.
        if (jj >= 2) {
          int prev = score_[at(i - 1, jj - 2)];
          run = std::max(run == kNone ? kNone : run + kGapExtension,
                         prev == kNone ? kNone : prev + kGapStart);
        }
        if (keys_[first + jj] != needle[i]) continue;
        int b = bonus_[first + jj];
        // For "ac" in "/abc", "a" scores 34; skipping "b" makes run 31, and "c" brings the cell to
        // 47.
        int gap = run == kNone ? kNone : run + kMatch + b;
        int diag = kNone;
        if (jj >= 1 && score_[at(i - 1, jj - 1)] != kNone) {
          int chain = chain_[at(i - 1, jj - 1)];
          diag = score_[at(i - 1, jj - 1)] + kMatch + std::max({b, kConsecutiveBonus, chain});
        }
        if (diag == kNone && gap == kNone) continue;
        // Ties go to the unbroken run. diag is a real score here, so column jj - 1 exists.
        if (diag >= gap) {
          score_[at(i, jj)] = diag;
          chain_[at(i, jj)] = static_cast<int8_t>(chain_[at(i - 1, jj - 1)]);
          diagonal_[at(i, jj)] = 1;
        } else {
          score_[at(i, jj)] = gap;
          chain_[at(i, jj)] = static_cast<int8_t>(b);
        }
      }
    }
    size_t best_j = SIZE_MAX;
    int best = kNone;
    for (size_t jj = 0; jj < w; ++jj)
      if (score_[at(n - 1, jj)] > best) best = score_[at(n - 1, jj)], best_j = jj;
    if (best == kNone) return std::nullopt;
    Match out;
    out.score = best;
    if (!positions) return out;
    size_t cur = best_j;
    for (size_t i = n; i-- > 0;) {
      out.positions.push_back(static_cast<uint32_t>(first + cur));
      if (i == 0) break;
      if (diagonal_[at(i, cur)]) {
        --cur;
        continue;
      }
      // Find the predecessor that gave the gap score.
      int target = score_[at(i, cur)] - kMatch - bonus_[first + cur];
      // Starts at cur - 2, since a gap leaves out at least one character; a gap cell has cur >= 2,
      // so cur - 1 cannot wrap. In "/abc" the target is 47 - 16 - 0 = 31, which k = 0 meets with
      // 34 - 3.
      for (size_t k = cur - 1; k-- > 0;) {
        int s = score_[at(i - 1, k)];
        if (s != kNone && s + kGapStart + static_cast<int>(cur - k - 2) * kGapExtension == target) {
          cur = k;
          break;
        }
      }
    }
    std::reverse(out.positions.begin(), out.positions.end());
    return out;
  }

  Clusters clusters_;
  std::u32string chars_, keys_;
  std::vector<int8_t> bonus_;
  std::vector<int> score_;
  // Per cell, the bonus of the character that began the unbroken run ending there.
  std::vector<int8_t> chain_;
  std::vector<uint8_t> diagonal_;
};

// False when a positive atom's characters cannot all occur in order in an ASCII path: the
// cheap test that turns most paths away before they are scored.
bool may_match(std::string_view path, const std::vector<Atom>& atoms) {
  // Folding can turn "é" into "e", so a path outside ASCII is left to the matcher.
  if (!all_ascii(path)) return true;
  for (const auto& atom : atoms) {
    if (atom.negative || !atom.ascii) continue;
    size_t j = 0;
    for (char32_t want : atom.needle) {
      while (j < path.size() && (atom.ignore_case ? fold(static_cast<unsigned char>(path[j]))
                                                  : static_cast<char32_t>(path[j])) != want)
        ++j;
      if (j == path.size()) return false;
      ++j;
    }
  }
  return true;
}

// The path's score, or none when an atom rejects it.
std::optional<uint32_t> score_path(Matcher& matcher, const std::vector<Atom>& atoms) {
  uint32_t total = 0;
  for (const auto& atom : atoms) {
    auto m = matcher.match(atom, false);
    if (atom.negative) {
      // Negative atoms filter without adding to the score, so a query made of them alone gives 0.
      if (m) return std::nullopt;
      continue;
    }
    if (!m) return std::nullopt;
    // Long gaps can make a score negative, which would wrap to a huge unsigned value: two
    // characters without bonuses and 60 skipped between them give 32 - 62 = -30, counted as 0.
    total += static_cast<uint32_t>(std::clamp(m->score, 0, 0xFFFF));
  }
  return total;
}

}  // namespace

std::vector<FileHit> fuzzy_query(const std::vector<std::string>& paths, std::string_view query,
                                 size_t limit) {
  Matcher matcher;
  std::vector<Atom> atoms = parse_query(query, matcher.clusters());
  std::vector<FileHit> rows;
  if (atoms.empty()) {
    for (size_t i = 0; i < paths.size() && rows.size() < limit; ++i)
      rows.push_back({paths[i], 0, {}});
    return rows;
  }
  struct Candidate {
    uint32_t score;
    size_t name_length;  // the file name's, after the last "/"
    size_t index;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!may_match(paths[i], atoms)) continue;
    matcher.load(paths[i]);
    if (auto s = score_path(matcher, atoms)) {
      size_t slash = paths[i].rfind('/');
      size_t name = slash == std::string::npos ? paths[i].size() : paths[i].size() - slash - 1;
      candidates.push_back({*s, name, i});
    }
  }
  // Among equal scores the shorter file name wins (so "tcp.h" puts a file named tcp.h before
  // tcp.hpp), then the shorter path, then the index order.
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.name_length != b.name_length) return a.name_length < b.name_length;
    size_t la = paths[a.index].size(), lb = paths[b.index].size();
    if (la != lb) return la < lb;
    // Leaves no two candidates equal, which matters because std::sort is not stable.
    return a.index < b.index;
  });
  // Without the min, a limit above the number of candidates would append zeroed ones, shown as
  // extra rows for paths[0].
  candidates.resize(std::min(limit, candidates.size()));
  for (const auto& [score, name_length, index] : candidates) {
    FileHit hit{paths[index], score, {}};
    matcher.load(paths[index]);
    for (const auto& atom : atoms) {
      if (atom.negative) continue;
      if (auto m = matcher.match(atom, true))
        hit.indices.insert(hit.indices.end(), m->positions.begin(), m->positions.end());
    }
    // unique drops only neighbouring duplicates, hence the sort: "main mai" on "/a/main.c"
    // collects 3 4 5 6 3 4 5 and keeps 3 4 5 6.
    std::sort(hit.indices.begin(), hit.indices.end());
    hit.indices.erase(std::unique(hit.indices.begin(), hit.indices.end()), hit.indices.end());
    rows.push_back(std::move(hit));
  }
  return rows;
}

}  // namespace uvo
