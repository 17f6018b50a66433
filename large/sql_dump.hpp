#pragma once
// The tables of a SQL dump: one pass over the document that looks only at the start of each
// line ("DROP TABLE", "CREATE TABLE", "INSERT INTO", "INSERT IGNORE INTO", "REPLACE INTO") and
// gives each table the byte range that belongs to it. No SQL is parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "large/byte_source.hpp"

namespace uvo::large {

struct SqlTable {
  std::string name;
  uint64_t start = 0;
  std::optional<uint64_t> create;
  std::optional<uint64_t> first_insert;
  uint64_t end = 0;
  uint64_t inserts = 0;
  bool operator==(const SqlTable&) const = default;
};

// The name after keyword in a trimmed line: quotes, brackets and a schema part taken off.
std::optional<std::string> sql_table_name(std::string_view trimmed, std::string_view keyword);

Io<std::vector<SqlTable>> scan_sql_structure(const ByteSource& source);

}  // namespace uvo::large
