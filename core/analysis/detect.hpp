#pragma once
// The detection rule of an analysis profile: when a folder is a project of the profile's kind.
// These are the records as read from a profile; their reader and their evaluation belong to the
// analysis modules. Every list may be empty, and an absent `unless` is an empty pointer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace uvo {

// A JSON test: `pointer` must find a value in a file that `file` (a path or a pattern) selects.
struct JsonAt {
  std::string file;
  std::string pointer;
  std::optional<std::string> join;
};

// A text test: `regex` must match the text of a file that `file` selects.
struct RegexAt {
  std::string file;
  std::string regex;
};

struct Detect {
  std::vector<std::string> files;  // paths or patterns of files that must exist
  std::vector<JsonAt> json;
  std::vector<RegexAt> regex;
  std::vector<Detect> any;         // when not empty, one of them must hold
  std::shared_ptr<Detect> unless;  // when present, none of its files/json/regex may succeed
};

}  // namespace uvo
