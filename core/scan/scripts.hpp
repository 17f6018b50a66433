#pragma once
// Gathering many small project files from a server in one exec: shell scripts whose standard
// output is a file dump (per file: byte 01, the size in decimal, a blank, the path, a line feed,
// then exactly that many bytes), and the reader of that dump. The project scan, the analysis
// gathering and the rename source all build their remote reads from these pieces.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uvo::scan {

struct ScanGlob {
  std::string pattern;  // relative to the project folder; "**" for any number of levels
  bool read = false;    // false: listed with size 0
};

struct ScanRequest {
  std::vector<std::string> files;
  std::vector<ScanGlob> globs;
};

// A path as a profile names it below the project folder: not empty, not absolute and without a
// ".." step, so no script or read built from it leads out of the folder.
bool stays_below(std::string_view relative);

// Dependency and version-control folders: never entered by a scan or a gathering.
inline constexpr std::string_view kPrunedFolders[] = {"vendor", "node_modules", ".git", ".svn", ".hg", ".idea"};
bool is_pruned_folder(std::string_view name);

// find(1)'s "-name 'a' -o -name 'b'" for the names (kPrunedFolders when none are given).
std::string find_name_alternatives(const std::vector<std::string>& names);
std::string find_pruned_names();

// The shell text that writes the dump record of the file named in `$var` (to be used inside a
// loop: it may `continue`). The record carries exactly the size it announces, padded with zero
// bytes when the file shrank meanwhile and cut when it grew, so one file changing or failing
// never shifts the records after it. Files over `limit` are left out, or with `list_larger`
// announced with size 0 and no bytes.
std::string dump_record_command(std::string_view var, std::optional<uint64_t> limit, bool list_larger = false);

struct GlobRoot {
  std::string base;   // "." when the pattern has no fixed leading folder
  uint32_t depth = 1;
};
GlobRoot glob_root(std::string_view pattern);

// The find(1) path pattern of a glob below its base (wider than the glob itself), in the "./"
// form that find prints for a base given as "./<base>".
std::string find_path_pattern(std::string_view pattern);

// The dump of each folder's named files and glob matches. Names and globs that would lead out of
// a folder are left out; bases go to find as "./<base>", so none is taken for an option. The dump
// ends with a mark once the script has looked everywhere; a server without the tools it needs
// gets none (see finished_dump).
std::string remote_read_files_script(const std::vector<std::string>& folders,
                                     const ScanRequest& request);

// The dump of remote_read_files_script's output, or why it cannot count as one that looked: an
// answer without the end mark (the script failed, the channel closed, the shell never started)
// never reads as "no such files".
std::expected<std::string_view, std::string> finished_dump(std::string_view output);

inline constexpr uint64_t kNamedReadLimit = 8'388'608;
inline constexpr uint64_t kReadLimit = 1'048'576;
inline constexpr size_t kReadBatchBytes = 60'000;

// Scripts that dump the given files (relative to `folder`; exit status 3 when it cannot be
// entered): the named ones first (8 MiB each at most), then the others (1 MiB); a batch is cut
// once its quoted names pass about 60,000 characters. Names that would lead out of the folder are
// left out.
std::vector<std::string> read_batch_scripts(std::string_view folder, const std::vector<std::string>& named,
                                            const std::vector<std::string>& others);

struct DumpRecord {
  std::string path;
  std::string content;
  bool cut = false;  // the dump ended before the announced size
};
// The records before the first damage; a path that begins with "./" loses it. Paths with a line
// feed cannot arrive: the header ends at the first line feed.
std::vector<DumpRecord> parse_dump_records(std::string_view dump);
// Path to text decoded as UTF-8 with invalid sequences replaced; the first record of a path wins.
std::map<std::string, std::string> parse_file_dump(std::string_view dump);

}  // namespace uvo::scan
