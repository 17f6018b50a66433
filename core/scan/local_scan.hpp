#pragma once
// The same requests the server scripts answer, for a project on this machine's disk: named
// files plus glob matches with their contents, and the plain listing of a source tree. Both
// stop at fixed counts and never enter links or the tool folders.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/scripts.hpp"

namespace uvo::scan {

struct ScannedFiles {
  std::map<std::string, std::optional<std::string>> files;  // relative path ("/") to text
  bool truncated = false;
};

ScannedFiles scan_project_files(const std::filesystem::path& folder, const ScanRequest& request);

struct SourceEntry {
  std::string path;
  uint64_t size = 0;
  bool operator==(const SourceEntry&) const = default;
};

inline constexpr size_t kMaxSourceEntries = 20'000;

// Appends the files below `folder` (prefix empty or ending in "/") up to `depth` levels; stops
// and raises `truncated` when `out` holds kMaxSourceEntries.
void walk_source_tree(const std::filesystem::path& folder, const std::string& prefix,
                      uint32_t depth, std::vector<SourceEntry>& out, bool& truncated);

}  // namespace uvo::scan
