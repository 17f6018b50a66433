#pragma once
// Parsing JSON that comes from outside (the bridge's payloads and headers, files other programs
// write). Never throws: a syntax error, a number out of range ("1e400") or nesting deeper than
// kMaxJsonDepth is a failure value. Nesting is refused while parsing, before any deeper value is
// built, so later recursive walks (dump, copy, compare) stay shallow. Objects with many keys are
// built in linear time; a repeated key keeps its first place and its last value.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace uvo {

inline constexpr size_t kMaxJsonDepth = 512;

struct JsonParseError {
  std::string what;  // the reader's full text, e.g. "[json.exception.parse_error.101] parse error at ..."
  size_t byte = 0;   // the position the reader stopped at (1-based; 0 when unknown)

  // The reader's own words, without its "[json.exception...]" and "parse error at ...: " prefix.
  std::string message() const;
};

std::expected<nlohmann::ordered_json, JsonParseError> parse_json(std::string_view text);
std::expected<nlohmann::json, JsonParseError> parse_json_unordered(std::string_view text);
// The same, except that a key given twice in one object fails (documents whose format says so).
std::expected<nlohmann::ordered_json, JsonParseError> parse_json_strict(std::string_view text);

}  // namespace uvo
