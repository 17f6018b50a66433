#pragma once
// A quick reader for request bodies that carry big texts (two files to compare): a JSON object
// whose string members are decoded straight into strings, without the general parser's tree
// and its character-by-character lexing; members of other kinds are parsed on their own.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

struct StringMembers {
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, nlohmann::ordered_json, std::less<>> others;
};

// The members of the object `text` holds; absent when `text` is anything but one well-formed
// JSON object with valid UTF-8 strings, nested at most 64 deep (the general parser then reads
// it, and words the fault).
std::optional<StringMembers> read_string_members(std::string_view text);

}  // namespace uvo
