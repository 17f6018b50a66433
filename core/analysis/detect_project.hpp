#pragma once
// Finding which analysis package applies where: the folders a path is tried at (itself and
// its parents), the patterns all packages' detection rules need, and the preference of a
// specific package over a generic one at the same root.

#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/gather.hpp"
#include "core/scan/scripts.hpp"

namespace uvo {

struct LoadedAnalyzer {
  std::string id;
  Rules rules;
};

struct DetectMatch {
  std::string root, package;
  bool operator==(const DetectMatch&) const = default;
};

// The path without trailing "/", then its parents nearest first; at most 7, the root "/" last
// when reached. Only "/" separates names.
std::vector<std::string> ancestor_folders(std::string_view path);
// What every package's detection rule needs, merged: literal paths sorted and unique, each glob
// once in the order first met, its content flag set when any rule reads it.
scan::ScanRequest detect_scan_request(const std::vector<LoadedAnalyzer>& packages);
// One plan for every package's detection rule; folders named as files count as present. A
// read glob that does not compile is listed but never read, failing only the rules naming it.
Result<GatherPlan> detect_plan(const std::vector<LoadedAnalyzer>& packages);
// The files of one folder in a dump made for several folders, by their paths relative to it.
ProjectFiles folder_files_from_dump(const std::map<std::string, std::optional<std::string>>& dump,
                                    std::string_view folder);
// The matches of every package at one folder's files, in package order.
void detect_at(const std::string& root, const ProjectFiles& files,
               const std::vector<LoadedAnalyzer>& packages, std::vector<DetectMatch>& matches);
std::vector<DetectMatch> prefer_specific_matches(const std::vector<std::string>& generic,
                                                 std::vector<DetectMatch> matches);
// The local walk: ancestors, then (only when none matched) the path's subfolders.
std::vector<DetectMatch> detect_local(const std::string& path,
                                      const std::vector<LoadedAnalyzer>& packages);

}  // namespace uvo
