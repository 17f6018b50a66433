#pragma once
// Parsing JSON that comes from outside (the bridge's payloads and headers, files other programs
// write). Never throws: a syntax error, a number out of range ("1e400") or nesting deeper than
// kMaxJsonDepth is a failure value. Nesting is refused while parsing, before any deeper value is
// built, so later recursive walks (dump, copy, compare) stay shallow. Objects with many keys are
// built in linear time; a repeated key keeps its first place and its last value.

#include <cstddef>
#include <expected>
#include <optional>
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
// The first key given twice in an object that is the member `member` of the root object of
// `text` (each such member, when the root names it more than once); none when there is no such
// key or the text is not JSON up to one. Reads the text once without building values, so a
// payload parsed with last-value-wins can still be held to keys given once in one member.
std::optional<std::string> repeated_key_in_member(std::string_view text, std::string_view member);

}  // namespace uvo
