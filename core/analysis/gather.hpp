#pragma once
// Gathering a project's files for an analysis run: the plan derived from a profile (which paths
// to look up, which folders to list how deep, which files to read), the walk on this computer,
// and the scripts and readers of the remote side (listing, read scripts, the file dump).
// Bounded everywhere: 20,000 files, 1 MiB per file (8 MiB for a literal path), 96 MiB per
// gathering; dependency and version-control folders are never entered.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/engine.hpp"
#include "core/error/command_error.hpp"
#include "core/scan/scripts.hpp"

namespace uvo {

inline constexpr size_t kGatherFileLimit = 20'000;
inline constexpr unsigned kRecursiveDepth = 12;
inline constexpr uint64_t kGatherReadLimit = scan::kReadLimit;
inline constexpr uint64_t kGatherLiteralReadLimit = scan::kNamedReadLimit;
inline constexpr uint64_t kGatherTotalLimit = 100'663'296;

struct ScanRoot {
  std::string base;  // relative to the root, "." for the root itself
  unsigned depth = 1;
  bool operator==(const ScanRoot&) const = default;
};

struct GatherPlan {
  std::vector<std::string> literals;  // sorted, unique; every one is read when present
  std::vector<ScanRoot> roots;
  std::vector<std::string> read_patterns;
  GlobSet read_set;
  // Detection: a literal path naming a folder is recorded (without content) as present.
  bool record_folders = false;
  bool is_literal(std::string_view path) const;
};

// The plan of a profile; "analysis.rules" when a read pattern is not a valid glob.
Result<GatherPlan> plan_gathering(const Rules& rules);
// A plan from literal paths and (pattern, read) globs, as detection needs.
Result<GatherPlan> plan_from_patterns(std::vector<std::string> literals,
                                      const std::vector<std::pair<std::string, bool>>& globs);

struct GatheredProject {
  ProjectFiles files;
  bool truncated = false;
};

// On this computer; a root that does not exist gives nothing. Contents come through
// `read_project_file`, so no link leads a read outside the root.
GatheredProject gather_local_files(const std::filesystem::path& root, const GatherPlan& plan);

// The remote listing script (exit status 3 when the root cannot be entered).
std::string remote_listing_script(std::string_view root, const GatherPlan& plan);
// The listed paths of the listing's output ("./" dropped, empty lines skipped), at most the
// file limit; `truncated` set when there were more.
std::vector<std::string> parse_listing(std::string_view output, bool& truncated);
// The read scripts of the listed paths that the plan reads, literal paths first.
std::vector<std::string> remote_read_scripts(std::string_view root, const GatherPlan& plan,
                                             const std::vector<std::string>& listed);
// Records of "\x01<size> <path>\n<bytes>" into `files`; stops at the first malformed record.
// A record whose content ends early takes what is there; its path goes to `short_record`.
void parse_file_dump(std::string_view dump, ProjectFiles& files,
                     std::optional<std::string>* short_record = nullptr);


}  // namespace uvo
