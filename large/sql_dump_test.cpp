/*
 * Runs the scanner over dumps held in memory and compares names, insert counts and byte offsets.
 * TextSource plays the byte source, scan unwraps the result, and the tests check either whole
 * entries or just the names found. The expected numbers are offsets into the literal dumps, so an
 * edit to a dump's text shifts them.
 */
#include "large/sql_dump.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace uvo::large {
namespace {

class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  uint64_t len() const override { return text_.size(); }
  Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override {
    if (offset >= text_.size()) return size_t{0};
    const size_t n = std::min<size_t>(count, text_.size() - offset);
    std::memcpy(buffer, text_.data() + offset, n);
    return n;
  }
  Io<SourceFingerprint> fingerprint() const override { return SourceFingerprint{}; }
  void remove_file(const std::filesystem::path&) override {}

 private:
  std::string text_;
};

std::vector<SqlTable> scan(std::string text) {
  return *scan_sql_structure(TextSource(text));
}

TEST(SqlDump, AUsualDumpGivesOneEntryPerTable) {
  const std::string dump =
      "-- dump\n"
      "DROP TABLE IF EXISTS `users`;\n"
      "CREATE TABLE `users` (\n"
      "  `id` int NOT NULL,\n"
      ") ENGINE=InnoDB;\n"
      "\n"
      "/*!40000 ALTER TABLE `users` DISABLE KEYS */;\n"
      "INSERT INTO `users` VALUES (1);\n"
      "insert into users (id) VALUES (2),\n"
      "(3);\n"
      "CREATE TABLE IF NOT EXISTS shop.[orders] (\n"
      "  id int\n"
      "\n"
      "  dangling int\n";
  const auto tables = scan(dump);
  ASSERT_EQ(tables.size(), 2u);
  // The DROP is at 8, the CREATE at 38 and the first INSERT at 146. The lower-case insert counts
  // as the second, and its line feed at 212 is the end.
  EXPECT_EQ(tables[0], (SqlTable{"users", 8, 38, 146, 212, 2}));
  // Without a DROP, start equals create. The blank line at 270 stops the run of lines at 269, so
  // the dangling line stays out.
  EXPECT_EQ(tables[1], (SqlTable{"orders", 218, 218, std::nullopt, 269, 0}));
  // CR LF lines give the same entries; end is the offset of the line feed.
  std::string crlf;
  for (char c : std::string("CREATE TABLE a (\nx int\n);\nREPLACE INTO a VALUES (1);"))
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto windows = scan(crlf);
  ASSERT_EQ(windows.size(), 1u);
  // Three carriage returns come before the REPLACE, which puts it at 29 and not at 26. The last
  // line has no line feed and ends at the size of the text.
  EXPECT_EQ(windows[0], (SqlTable{"a", 0, 0, 29, crlf.size(), 1}));
}

TEST(SqlDump, LinesThatStartNoTable) {
  struct Case {
    const char* dump;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {"DROP TABLE x;\n", {}},
      {"CREATE TEMPORARY TABLE t (\n", {}},
      {"CREATE  TABLE t (\n", {}},
      {"DROP TABLE a;\nCREATE TABLE A (\n", {"A"}},
      {"INSERT INTO a VALUES(1);\nINSERT INTO b VALUES(1);\nINSERT INTO a VALUES(1);\n",
       {"a", "b", "a"}},
      {"CREATE TABLE If Not Exists t (\n", {"If"}},
      {"SELECT 1; INSERT INTO t VALUES (1);\n", {}},
      {"INSERT IGNORE INTO \"q\".\"t\" VALUES (1)", {"t"}},
      {"INSERT INTO `open VALUES (1);\n", {}},
      {"  \xC3\xA9t\xC3\xA9 INSERT INTO x;\ninsert into \xC3\xA9t\xC3\xA9$1 values\n",
       {"\xC3\xA9t\xC3\xA9$1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& t : scan(c.dump)) names.push_back(t.name);
    EXPECT_EQ(names, c.names) << c.dump;
  }
  // The name must lie in the first 300 bytes of its line.
  EXPECT_TRUE(scan("INSERT INTO " + std::string(300, ' ') + "t VALUES (1);\n").empty());
  // The DROP names another table, so b starts at its own line, after the 14 bytes of the first.
  const auto dropped = scan("DROP TABLE a;\nCREATE TABLE b (\n");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].start, 14u);
}

}  // namespace
}  // namespace uvo::large
