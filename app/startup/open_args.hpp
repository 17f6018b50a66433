#pragma once
// The editor's command line as the front end sees it: files and folders to open (each with an
// optional ":line" and ":line:col"), "--diff", "--search", "--bench-scroll" and the wait token.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"

namespace uvo {

struct OpenItem {
  std::string path;  // absolute
  std::optional<uint64_t> line;
  std::optional<uint64_t> col;
  bool is_dir = false;
};

struct OpenArgs {
  std::vector<OpenItem> items;
  std::optional<std::string> search;
  bool bench_scroll = false;
  std::optional<std::string> wait_token;
  bool diff = false;
};

struct InitialFile {
  std::string path;  // as written, less its line and column
  std::optional<uint64_t> line;
  std::optional<uint64_t> col;
  std::optional<std::string> search;
  bool bench_scroll = false;
};

// The arguments without the shell's own switches ("--browser", "--port" and its value), which
// are not the editor's to open.
std::vector<std::string> without_shell_options(const std::vector<std::string>& args);

// `args` without the program itself; `cwd` may be empty (the process's folder is used then).
OpenArgs parse_open_args(const std::vector<std::string>& args, const std::string& cwd);

// "a.ts:12:5" -> a.ts, 12, 5. A colon at offset 0 or 1 never separates (drive letters,
// leading colons); digits only; a number too large for 64 bits counts as 0.
InitialFile split_line_col(const std::string& arg);

// The first file of the command line by the older rules of `initial_file`; null with "--diff".
std::optional<InitialFile> initial_file_of(const std::vector<std::string>& args);

void to_json(Json& out, const OpenItem& item);
void to_json(Json& out, const OpenArgs& args);
void to_json(Json& out, const InitialFile& file);

}  // namespace uvo
