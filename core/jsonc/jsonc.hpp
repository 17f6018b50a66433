#pragma once
// JSON with comments: line and block comments and trailing commas, as in settings files.
// jsonc_to_json keeps the text's shape (comments vanish, a trailing comma becomes a space), so
// a JSON reader's positions stay close to the user's file; jsonc_object_members locates the
// top-level members of the outer object by byte offsets, so one entry can be replaced while
// the user's comments and layout stay.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uvo {

// Plain JSON of the same text; never fails and never validates.
std::string jsonc_to_json(std::string_view text);

struct JsoncMember {
  std::string key;   // decoded
  size_t key_start;  // the opening quote of the name
  size_t value_start;
  size_t value_end;   // exclusive
  size_t member_end;  // after the following comma, else value_end
};

struct JsoncObject {
  std::vector<JsoncMember> members;  // in text order, duplicates kept
  size_t close_offset;               // the outer object's "}"
};

// Absent when the text does not start (after whitespace, byte-order marks and comments) with an
// object whose members can be followed to its closing brace.
std::optional<JsoncObject> jsonc_object_members(std::string_view text);

}  // namespace uvo
