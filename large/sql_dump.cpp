/*
 * Reads a source from front to back in blocks, cuts it into lines at the line feeds and hands each
 * line to one classifier, as its first bytes plus its full length. The classifier compares the
 * upper-cased beginning with a few keywords, has sql_table_name take out the name, and then opens
 * a new table entry or extends the newest one. Lines must arrive in document order, because a line
 * is matched only against the newest entry and the latest DROP. All positions are byte offsets in
 * the source.
 */
#include "large/sql_dump.hpp"

#include <unicode/uchar.h>

#include <cstring>

#include "large/carets.hpp"
#include "platform/utf8.hpp"

namespace uvo::large {

namespace {

constexpr size_t kReadBlock = 4194304;
constexpr size_t kKeptBytes = 300;
constexpr size_t kHeadChars = 24;

// One character of valid UTF-8 at i: its code point and length.
char32_t char_at(std::string_view s, size_t i, size_t& len) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - i);
  // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  char32_t c = len == 1 ? lead : lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    const char32_t c = char_at(s, i, len);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    i += len;
  }
  return s.substr(i);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool identifier_char(char32_t c) {
  return c == '_' || c == '$' || char_class(c) == CharClass::Word;
}

// One part of a name at the start of s; consumed is how many bytes it took.
std::optional<std::string> read_part(std::string_view s, size_t& consumed) {
  if (s.empty()) return std::nullopt;
  const char open = s[0];
  if (open == '[' || open == '"' || open == '`') {
    const char close = open == '[' ? ']' : open;
    const size_t end = s.find(close, 1);
    if (end == std::string_view::npos) return std::nullopt;
    consumed = end + 1;
    if (end == 1) return std::nullopt;
    return std::string(s.substr(1, end - 1));
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (!identifier_char(char_at(s, i, len))) break;
    i += len;
  }
  if (i == 0) return std::nullopt;
  consumed = i;
  return std::string(s.substr(0, i));
}

// The line being collected, which may span several blocks. length counts all its bytes without the
// line feed, while kept stops at kKeptBytes, so even a huge line takes little memory.
struct LineState {
  uint64_t start = 0;
  uint64_t length = 0;
  std::string kept;
};

class Scan {
 public:
  std::vector<SqlTable> tables;

  void classify(uint64_t s, std::string kept, uint64_t len) {
    if (!kept.empty() && kept.back() == '\r') kept.pop_back();
    const uint64_t e = s + len;
    // The cut after kKeptBytes can split a character; the lossy copy is valid UTF-8 again, as
    // char_at needs. Its length may differ from the source, so offsets come from s and len alone.
    const std::string text = utf8_lossy(kept);
    const std::string_view trimmed = trim_start(text);
    size_t head_bytes = 0;
    for (size_t chars = 0; head_bytes < trimmed.size() && chars < kHeadChars; ++chars) {
      size_t l = 0;
      char_at(trimmed, head_bytes, l);
      head_bytes += l;
    }
    const std::string head = ascii_upper(trimmed.substr(0, head_bytes));
    if (head.starts_with("DROP TABLE")) {
      auto name = sql_table_name(trimmed, "DROP TABLE");
      if (name)
        drop_ = std::pair{std::move(*name), s};
      else
        drop_.reset();
      return;
    }
    if (head.starts_with("CREATE TABLE")) {
      auto name = sql_table_name(trimmed, "CREATE TABLE");
      if (!name) return;
      // A CREATE with a readable name uses up the remembered DROP even when the names differ; only
      // an equal name, compared with case, moves the start back to the DROP line.
      auto drop = std::exchange(drop_, std::nullopt);
      const uint64_t start = drop && drop->first == *name ? drop->second : s;
      tables.push_back({std::move(*name), start, s, std::nullopt, e, 0});
      return;
    }
    for (const char* keyword : {"INSERT INTO", "INSERT IGNORE INTO", "REPLACE INTO"}) {
      if (!head.starts_with(keyword)) continue;
      auto name = sql_table_name(trimmed, keyword);
      if (!name) return;
      // Only the newest entry can grow: inserts into a, b and a again give three entries.
      if (!tables.empty() && tables.back().name == *name) {
        SqlTable& last = tables.back();
        if (!last.first_insert) last.first_insert = s;
        last.end = e;
        last.inserts += 1;
      } else {
        tables.push_back({std::move(*name), s, std::nullopt, s, e, 1});
      }
      return;
    }
    if (tables.empty()) return;
    SqlTable& last = tables.back();
    // Lines after a CREATE extend it while each begins right behind the line feed at last.end. A
    // blank or comment line is not taken in, so it breaks the chain for the lines that follow.
    if (last.inserts == 0 && last.create && !trimmed.empty() && !head.starts_with("--") &&
        !head.starts_with("/*") && s == last.end + 1)
      last.end = e;
  }

 private:
  std::optional<std::pair<std::string, uint64_t>> drop_;
};

}  // namespace

std::optional<std::string> sql_table_name(std::string_view trimmed, std::string_view keyword) {
  // Upper-casing ASCII keeps every byte in place, so this position is valid in trimmed too.
  const size_t at = ascii_upper(trimmed).find(keyword);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = trim_start(trimmed.substr(at + keyword.size()));
  if (rest.size() >= 13 && (rest.starts_with("IF NOT EXISTS") || rest.starts_with("if not exists")))
    rest = trim_start(rest.substr(13));
  if (rest.size() >= 9 && (rest.starts_with("IF EXISTS") || rest.starts_with("if exists")))
    rest = trim_start(rest.substr(9));
  size_t used = 0;
  auto part = read_part(rest, used);
  if (!part) return std::nullopt;
  for (;;) {
    rest.remove_prefix(used);
    // Each further part replaces the one before: shop.[orders] gives orders. A dot with no
    // readable part behind it gives no name, unless the dot is the last byte.
    if (rest.size() < 2 || rest[0] != '.') return part;
    rest.remove_prefix(1);
    auto next = read_part(rest, used);
    if (!next) return std::nullopt;
    part = std::move(next);
  }
}

Io<std::vector<SqlTable>> scan_sql_structure(const ByteSource& source) {
  Scan scan;
  std::vector<char> block(kReadBlock, '\0');
  LineState line;
  uint64_t offset = 0;
  for (;;) {
    auto got = source.read_at(offset, block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const char* data = block.data();
    const char* end = data + *got;
    const char* at = data;
    while (at < end) {
      const void* hit = std::memchr(at, '\n', static_cast<size_t>(end - at));
      const char* stop = hit ? static_cast<const char*>(hit) : end;
      const size_t part = static_cast<size_t>(stop - at);
      if (line.kept.size() < kKeptBytes)
        line.kept.append(at, std::min(part, kKeptBytes - line.kept.size()));
      line.length += part;
      if (!hit) break;
      const uint64_t feed = offset + static_cast<uint64_t>(stop - data);
      scan.classify(line.start, std::move(line.kept), line.length);
      line = LineState{feed + 1, 0, {}};
      at = stop + 1;
    }
    offset += *got;
  }
  // A last line without a line feed is still pending here; length 0 means that the text was empty
  // or ended with a line feed.
  if (line.length > 0) scan.classify(line.start, std::move(line.kept), line.length);
  return std::move(scan.tables);
}

}  // namespace uvo::large
