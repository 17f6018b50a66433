#pragma once
// A strict JSON reader for the sync files (RFC 8259, nothing more): the tree keeps every member
// of an object in text order, repeated names included, and each value's position, so that the
// readers of payloads, headers and the state can refuse what their formats refuse and say where.
// Nesting is limited while reading, before a deeper value is built; reading is linear.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace uvo::sync {

struct JsonPosition {
  size_t line = 1;    // from 1
  size_t column = 1;  // from 1, in bytes
};

struct JsonFault {
  std::string message;
  JsonPosition at;
  bool has_position = true;

  // "message at line L column C", or the message alone.
  std::string text() const;
};

struct JsonNode {
  enum class Kind { Null, Boolean, Unsigned, Signed, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t signed_value = 0;
  double double_value = 0;
  std::string string;  // the decoded text of a string
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
  JsonPosition at;  // where the value begins

  // Declared here and defined with the parser: a pair holding the node's own type is complete only
  // once the node is, and clang (unlike GCC) otherwise instantiates the node's implicit members
  // from within that pair's and fails.
  JsonNode();
  JsonNode(const JsonNode&);
  JsonNode(JsonNode&&) noexcept;
  JsonNode& operator=(const JsonNode&);
  JsonNode& operator=(JsonNode&&) noexcept;
  ~JsonNode();

  bool is_integer() const { return kind == Kind::Unsigned; }
  // The members named `name` (a format that refuses repeats checks the count).
  std::vector<const JsonNode*> all(std::string_view name) const;
};

// `max_depth`: arrays and objects may nest at most this many levels in the whole text.
std::expected<JsonNode, JsonFault> read_strict_json(std::string_view text, size_t max_depth);

// Strict member readers: the one member of that name (missing and repeated names are faults,
// with the fault's position), of the type asked for; an unsigned integer at most `most`.
std::expected<const JsonNode*, std::string> json_member(const JsonNode& object, std::string_view name);
std::expected<uint64_t, std::string> json_unsigned(const JsonNode& object, std::string_view name, uint64_t most);
std::expected<std::string, std::string> json_text(const JsonNode& object, std::string_view name);
std::expected<const JsonNode*, std::string> json_object(const JsonNode& parent, std::string_view name);

// The value as the JSON library holds it: numbers keep their form (unsigned, signed, double);
// of a repeated member name the later value stays.
nlohmann::json to_json(const JsonNode& node);

}  // namespace uvo::sync
