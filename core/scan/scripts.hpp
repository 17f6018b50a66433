#pragma once
// Gathering many small project files from a server in one exec: shell scripts whose standard
// output is a file dump (per file: byte 01, the size in decimal, a blank, the path, a line feed,
// then exactly that many bytes), and the reader of that dump.

#include <cstdint>
#include <map>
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

// Single quotes around the text, each inner "'" written as '\''.
std::string shell_quote(std::string_view text);
// Each text quoted, joined with single spaces.
std::string quoted_command_line(const std::vector<std::string>& texts);

struct GlobRoot {
  std::string base;   // "." when the pattern has no fixed leading folder
  uint32_t depth = 1;
};
GlobRoot glob_root(std::string_view pattern);

// The find(1) path pattern of a glob below its base (wider than the glob itself).
std::string find_path_pattern(std::string_view pattern, std::string_view base);

std::string remote_read_files_script(const std::vector<std::string>& folders,
                                     const ScanRequest& request);

std::string read_batch_command(std::string_view folder, std::string_view quoted_names,
                               uint64_t limit);

// Named files (8 MiB limit) first, then the others (1 MiB); batches cut at about 60,000
// characters of quoted names.
std::vector<std::string> remote_read_batches(std::string_view folder,
                                             const std::vector<std::string>& named,
                                             const std::vector<std::string>& names);

struct DumpRecord {
  std::string path;
  std::string content;
};
// The records before the first damage; a path that begins with "./" loses it. Paths with a line
// feed cannot arrive: the header ends at the first line feed.
std::vector<DumpRecord> parse_dump_records(std::string_view dump);
// Path to text decoded as UTF-8 with invalid sequences replaced; the first record of a path wins.
std::map<std::string, std::string> parse_file_dump(std::string_view dump);

}  // namespace uvo::scan
