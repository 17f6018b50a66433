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

// A POSIX sh function: `uvo_hidden PATH` succeeds when PATH, which test(1) does not see, may
// still be there, behind a folder on its way that cannot be entered; it fails when the path is
// not there. A relative path is taken from the current folder, which was entered.
inline constexpr std::string_view kHiddenCheck =
    R"(uvo_hidden() { uvo_q=$1; while :; do case "$uvo_q" in */*) uvo_q=${uvo_q%/*};; *) return 1;; esac; )"
    R"([ -n "$uvo_q" ] || return 1; if [ -d "$uvo_q" ]; then if (cd "$uvo_q") 2>/dev/null; then return 1; fi; return 0; fi; )"
    R"(if [ -e "$uvo_q" ] || [ -L "$uvo_q" ]; then return 1; fi; done; })";

// The marks of a remote script's answer that tell a search that looked from one that could not:
// the last line once it has looked everywhere; in its place, the tools the server lacks; a line
// where a step could not look.
inline constexpr std::string_view kScriptEndMark = "\x03" "end\n";
inline constexpr std::string_view kScriptMissingMark = "\x03" "missing";
inline constexpr std::string_view kScriptFailedMark = "\x03" "failed ";
// Shell text that adds to $m, a blank before each, the names among `tools` (blank-separated) the
// server has no command for.
std::string missing_tools_check(std::string_view tools);
// The names an answer that begins with kScriptMissingMark gives, a blank before each.
std::string missing_tool_names(std::string_view output);

// The shell text that writes the dump record of the file named in `$var` (to be used inside a
// loop: it may `continue`). The record carries exactly the size it announces, padded with zero
// bytes when the file shrank meanwhile and cut when it grew, so one file changing or failing
// never shifts the records after it. Files over `limit` are left out, or with `list_larger`
// announced with size 0 and no bytes; a file whose size cannot be read is named as unreadable.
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
// gets none, and a folder that could not be entered (a missing one holds nothing) writes a
// failure line (byte 03, "failed ", what) where the next record would start (see finished_dump).
std::string remote_read_files_script(const std::vector<std::string>& folders,
                                     const ScanRequest& request);

// The dump of remote_read_files_script's output, or why it cannot count as one that looked: an
// answer without the end mark (the script failed, the channel closed, the shell never started)
// never reads as "no such files", nor does one with a failure line or damage among its records.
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
  bool cut = false;         // the dump ended before the announced size
  bool unreadable = false;  // a line of its own (byte 02, the path): there, but it could not be read
};
// The records before the first damage; a path that begins with "./" loses it. Paths with a line
// feed cannot arrive: the header ends at the first line feed. `end` is where the reading stopped.
std::vector<DumpRecord> parse_dump_records(std::string_view dump);
std::vector<DumpRecord> parse_dump_records(std::string_view dump, size_t& end);
// Path to text decoded as UTF-8 with invalid sequences replaced, none for a file that could not
// be read; the first record of a path wins.
std::map<std::string, std::optional<std::string>> parse_file_dump(std::string_view dump);

}  // namespace uvo::scan
