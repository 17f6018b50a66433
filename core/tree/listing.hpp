#pragma once
// One level of a folder for the file tree: hidden entries, git's ignore files and the project's
// excludes applied, folders first, then names in natural order.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/path_filter.hpp"
#include "platform/io_error.hpp"

namespace uvo {

// No path: the listed folder and the name make it, and in a folder of tens of thousands of
// entries the paths were half the work and half the reply.
struct TreeEntry {
  std::string name;     // the entry's own name, as its bytes
  bool is_dir = false;  // links followed
  uint64_t size = 0;    // 0 for folders
  std::optional<uint64_t> modified;  // whole milliseconds since 1970; absent before or unknown
  bool symlink = false;              // the entry itself is a symbolic link
};

// Case-insensitive by full Unicode lower case, runs of ASCII digits by value, and the bytes
// as the final tie-break.
std::strong_ordering natural_compare(std::string_view a, std::string_view b);

// "not a folder" when the path is missing, unreadable as metadata or not a folder. A folder that
// cannot be opened lists as empty; per-entry problems never fail the listing.
// `temporaries`, when given, receives the names that may be temporary files of the editor's
// own saves ("." ... ".uvo-code-tmp-" ...), whatever the filter shows, for the caller to tidy.
std::expected<std::vector<TreeEntry>, IoError> list_folder(const std::string& path,
                                                           const PathFilter& filter,
                                                           std::vector<std::string>* temporaries = nullptr);

}  // namespace uvo
