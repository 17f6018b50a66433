// The tokenizer checked against PHP's own (token_get_all of php-cli) over Debian's Laravel
// sources, and the model built for every one of those files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/git/process.hpp"
#include "core/php/model.hpp"

namespace uvo::php {
namespace {

namespace fs = std::filesystem;

// Both tests fail, rather than skip, when this folder is missing, because they demand more than
// 500 files.
constexpr const char* kCorpus = "/usr/share/php/Illuminate";

// Reads file paths from standard input; writes "F <path>" and then "<token name> <length>" per
// token ("C" for a single-character token).
constexpr const char* kDumpTokens = R"php(
while (($path = fgets(STDIN)) !== false) {
  $path = rtrim($path, "\n");
  $out = "F $path\n";
  foreach (token_get_all(file_get_contents($path)) as $t) {
    $out .= is_array($t) ? token_name($t[0]) . ' ' . strlen($t[1]) . "\n" : 'C ' . strlen($t) . "\n";
  }
  echo $out;
}
)php";

// A token in a form both tokenizers map onto: runs of white space, of string text and of markup
// are merged, since the two cut them differently (PHP's open tag holds the blank after it, its
// string pieces exclude the quotes).
struct Canon {
  // Byte offsets into the file, the end not included.
  uint64_t start, end;
  // One letter per class, shared by `ours` and `put_php`. The PHP side never yields 'x' or '@', so
  // a token of ours with one of these always shows up as a difference.
  char cls;
  bool operator==(const Canon&) const = default;
};

// Empty ranges are dropped, so callers need not test for them. Only touching runs of W, s and T
// merge: white space at 5-6 and 6-7 becomes 5-7, while two brackets in a row stay two tokens.
void put(std::vector<Canon>& out, uint64_t s, uint64_t e, char cls) {
  if (s >= e) return;
  if (!out.empty() && out.back().end == s && out.back().cls == cls && (cls == 'W' || cls == 's' || cls == 'T')) {
    out.back().end = e;
    return;
  }
  out.push_back(Canon{s, e, cls});
}

std::vector<Canon> ours(const std::vector<PhpToken>& tokens) {
  // Indexed by the numeric value of the token kind, so the letters must keep the order of that
  // enum, and a new kind needs a letter here. Two kinds share 's', which lets their neighbouring
  // pieces merge.
  static const char cls[] = {'T', 'O', 'C', 'W', 'c', 'd', 'v', 'n', '#', 's', 's', 'p', 'x', '@'};
  std::vector<Canon> out;
  for (const auto& t : tokens) put(out, t.start, t.end, cls[static_cast<int>(t.kind)]);
  return out;
}

bool ident_start(char c) { return is_ident_start(static_cast<unsigned char>(c)); }

// Splits a cast such as "( int )" into "(", blanks, the name, blanks and ")".
void put_cast(std::vector<Canon>& out, std::string_view text, uint64_t at) {
  // For `( int )` at offset 10 the pieces are 10-11, blank 11-12, name 12-15, blank 15-16 and
  // 16-17. `(int)` gives empty blank ranges, which `put` drops.
  size_t i = 1;
  put(out, at, at + 1, 'p');
  size_t b = i;
  while (i < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
  put(out, at + b, at + i, 'W');
  b = i;
  while (i < text.size() && is_ident_byte(static_cast<unsigned char>(text[i]))) ++i;
  put(out, at + b, at + i, 'n');
  // The bound stops one byte early so that the closing bracket is always left for the last piece.
  b = i;
  while (i + 1 < text.size() && is_blank(static_cast<unsigned char>(text[i]))) ++i;
  put(out, at + b, at + i, 'W');
  put(out, at + i, at + text.size(), 'p');
}

// Order matters: the named cases come first, and whatever remains is sorted by its first
// characters. `text` must not be empty by then, since its first byte is read.
void put_php(std::vector<Canon>& out, std::string_view name, std::string_view text, uint64_t at) {
  const uint64_t end = at + text.size();
  if (name == "C") {
    // A lone quote or backtick counts as string text, so it merges with the string piece beside
    // it.
    put(out, at, end, text == "\"" || text == "`" ? 's' : 'p');
  } else if (name == "T_OPEN_TAG") {
    // PHP's open tag includes the white space after it: `<?php` and a newline is split into 5
    // bytes of tag and 1 of white space. The short tag has 2 bytes.
    const size_t tag = (text.size() >= 5 && equals_no_case(text.substr(0, 5), "<?php")) ? 5 : 2;
    put(out, at, at + tag, 'O');
    put(out, at + tag, end, 'W');
  } else if (name == "T_OPEN_TAG_WITH_ECHO") {
    put(out, at, end, 'O');
  } else if (name == "T_CLOSE_TAG") {
    put(out, at, end, 'C');
  } else if (name == "T_INLINE_HTML") {
    put(out, at, end, 'T');
  } else if (name == "T_WHITESPACE") {
    put(out, at, end, 'W');
  } else if (name == "T_COMMENT") {
    put(out, at, end, 'c');
  } else if (name == "T_DOC_COMMENT") {
    put(out, at, end, 'd');
  } else if (name == "T_VARIABLE") {
    put(out, at, end, 'v');
  } else if (name == "T_LNUMBER" || name == "T_DNUMBER") {
    put(out, at, end, '#');
  } else if (name == "T_NUM_STRING") {
    put(out, at, end, is_digit(static_cast<unsigned char>(text[0])) ? '#' : 'n');
  } else if (name == "T_CONSTANT_ENCAPSED_STRING" || name == "T_ENCAPSED_AND_WHITESPACE" ||
             name == "T_START_HEREDOC" || name == "T_END_HEREDOC") {
    put(out, at, end, 's');
  } else if (name.ends_with("_CAST")) {
    put_cast(out, text, at);
  } else if (name == "T_YIELD_FROM") {
    // PHP reports `yield from` as one token. With two blanks between the words, `a` is 5 and `b`
    // is 7, giving a name, white space and a name.
    const size_t a = text.find_first_of(" \t\r\n"), b = text.find_last_of(" \t\r\n") + 1;
    put(out, at, at + a, 'n');
    put(out, at + a, at + b, 'W');
    put(out, at + b, end, 'n');
  } else if (name == "T_STRING_VARNAME" || ident_start(text[0]) ||
             (text[0] == '\\' && text.size() > 1 && ident_start(text[1]))) {
    // Keywords land here too, as do names that start with a backslash.
    put(out, at, end, 'n');
  } else {
    put(out, at, end, 'p');
  }
}

// Binary mode keeps line ends as they are, so offsets agree with the byte lengths PHP reports.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An index past the end is expected: it happens when one list is the beginning of the other.
std::string describe(const std::vector<Canon>& list, size_t i, std::string_view text) {
  if (i >= list.size()) return "(end)";
  const auto& c = list[i];
  return std::string(1, c.cls) + " @" + std::to_string(c.start) + " \"" +
         std::string(text.substr(c.start, std::min<uint64_t>(c.end - c.start, 40))) + "\"";
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  if (!fs::is_directory(kCorpus)) return files;
  for (const auto& e : fs::recursive_directory_iterator(kCorpus))
    if (e.is_regular_file() && e.path().extension() == ".php") files.push_back(e.path());
  // Directory order is unspecified; sorting keeps the batches and the first reported difference
  // the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(PhpCorpus, TokensAgreeWithPhpOnLaravelSources) {
  const auto files = corpus_files();
  ASSERT_GT(files.size(), 500u) << "Debian's php-laravel-framework is not installed (" << kCorpus << ")";
  // Blade templates are left out of the comparison, since PHP's tokenizer does not know Blade's
  // syntax.
  std::vector<fs::path> plain;
  for (const auto& f : files)
    if (!is_blade_path(f.string())) plain.push_back(f);
  size_t compared = 0;
  std::vector<std::string> mismatches;
  // One php process handles up to 400 files, which saves a start per file and limits how much
  // output is held at once: 900 files take runs of 400, 400 and 100.
  constexpr size_t kBatch = 400;
  for (size_t from = 0; from < plain.size(); from += kBatch) {
    std::string list;
    for (size_t i = from; i < std::min(plain.size(), from + kBatch); ++i) list += plain[i].string() + "\n";
    ProcessRun run;
    run.argv = {"php", "-d", "memory_limit=1G", "-r", kDumpTokens};
    run.input = std::move(list);
    auto result = run_process(run);
    ASSERT_TRUE(result.has_value()) << "php-cli cannot be started";
    ASSERT_EQ(result->status, 0) << result->err;
    std::istringstream lines(result->out);
    std::string line, path, text;
    std::vector<Canon> theirs;
    uint64_t at = 0;
    // Compares the file collected so far. It runs when the next header arrives, so the first call
    // finds no path and returns.
    auto finish = [&] {
      if (path.empty()) return;
      ++compared;
      const auto mine = ours(tokenize_file(path, text));
      if (mine == theirs) return;
      size_t i = 0;
      while (i < mine.size() && i < theirs.size() && mine[i] == theirs[i]) ++i;
      mismatches.push_back(path + ": ours " + describe(mine, i, text) + ", php " + describe(theirs, i, text));
    };
    while (std::getline(lines, line)) {
      // No token line starts this way: they begin with "T_" or "C ".
      if (line.starts_with("F ")) {
        finish();
        path = line.substr(2);
        text = read_file(path);
        theirs.clear();
        at = 0;
        continue;
      }
      const size_t sp = line.rfind(' ');
      const uint64_t len = std::stoull(line.substr(sp + 1));
      // PHP sends lengths only, so each token's position is the sum of those before it, and its
      // text is cut from our own reading of the file.
      put_php(theirs, std::string_view(line).substr(0, sp), std::string_view(text).substr(at, len), at);
      at += len;
    }
    // The last file of a batch has no header after it to trigger its comparison.
    finish();
  }
  // Catches output that ended early, which would otherwise pass as having no differences.
  EXPECT_EQ(compared, plain.size());
  // The message is built only on failure, so `front()` is not reached with an empty list.
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " files differ, first: " << mismatches.front();
}

// Blade templates are included here. The loop checks that ranges and indexes stay within bounds,
// and the totals at the end check that enough was found.
TEST(PhpCorpus, EveryLaravelFileIsModelled) {
  const auto files = corpus_files();
  ASSERT_GT(files.size(), 500u) << "Debian's php-laravel-framework is not installed (" << kCorpus << ")";
  // One prepared set is shared by all the parses.
  auto conventions = builtin_conventions("uvo-laravel");
  size_t classes = 0, references = 0;
  for (const auto& f : files) {
    auto parsed = parse_php_file(f.string(), read_file(f), conventions);
    const auto& m = parsed->model;
    classes += m.classes.size();
    references += m.references.size();
    for (const auto& r : m.references) {
      ASSERT_LT(r.start, r.end) << f;
      ASSERT_LE(r.end, parsed->text.size()) << f;
      if (auto* member = std::get_if<MemberRef>(&r.target)) {
        // Compares positions in the receiver variant, so reordering its alternatives changes what
        // these numbers accept.
        const size_t kind = member->receiver.index();
        ASSERT_TRUE(kind == 0 || kind == 4) << f << " at " << r.start;
      }
      if (auto* v = std::get_if<VariableRef>(&r.target)) ASSERT_LT(v->scope, m.scopes.size()) << f;
      if (auto* d = std::get_if<MemberDeclaration>(&r.target)) ASSERT_LT(d->class_index, m.classes.size()) << f;
    }
    for (const auto& s : m.scopes) {
      // Parents and classes are indexes into the model's own lists, so one out of range would make
      // a reader of the model go past the end.
      if (s.parent) ASSERT_LT(*s.parent, m.scopes.size()) << f;
      if (s.class_index) ASSERT_LT(*s.class_index, m.classes.size()) << f;
    }
  }
  // Laravel's sources declare well over a thousand classes; a builder that stopped early would not.
  EXPECT_GT(classes, files.size() * 9 / 10);
  // An average over the whole corpus, so a single file with few references does not fail it.
  EXPECT_GT(references, files.size() * 50);
}

}  // namespace
}  // namespace uvo::php
