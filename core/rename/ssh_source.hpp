#pragma once
// The rename source of a project on an SSH server: POSIX paths compared byte for byte, and
// shell command lines run through a runner the command supplies. One find-and-grep command lists
// the candidate files and sends their contents back as a file dump; texts fetched once stay in
// a cache for the request, and the first failure of the runner stops all further remote work.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/rename/source.hpp"

namespace uvo::rename {

// The standard output of a command (whatever its exit status), or the SSH layer's error text.
struct RunnerError {
  std::string text;
};
using RunnerResult = std::variant<std::string, RunnerError>;
using CommandRunner = std::function<RunnerResult(const std::string& command_line)>;

// Read the path list on their input (one a line) and dump each regular file as one record.
// The shell loop starts several programs per file; a file that changes size or cannot be read
// between measuring and copying is padded or cut to the size announced, so it never shifts the
// records after it. The Perl reader frames every file in one process, each record announcing
// the bytes it carries. kDumpLoop takes Perl where the server has it, the loop elsewhere.
extern const std::string kShellDumpLoop;
extern const std::string kPerlDump;
extern const std::string kDumpLoop;

class SshSource final : public RenameSource {
 public:
  SshSource(std::vector<std::string> roots, std::vector<std::string> pruned,
            std::vector<std::string> excluded, std::vector<std::string> included,
            CommandRunner runner);
  std::string path_key(std::string_view path) const override { return std::string(path); }
  const std::vector<std::string>& roots() const override { return roots_; }
  void set_roots(std::vector<std::string> roots) override { roots_ = std::move(roots); }
  std::vector<std::string> candidate_files(const std::vector<std::string>& words) override;
  std::optional<std::string> read_text(const std::string& path) override;
  std::optional<std::string> find_upward(const std::string& folder,
                                         const std::string& name) override;
  std::string join(const std::string& base, const std::string& relative) const override;
  std::optional<std::string> parent(const std::string& path) const override;
  std::optional<std::string> failure() const override { return first_failure_; }
  std::vector<std::string> unreadable() const override;

  // Files of this name (no "/") in the folders above a file read_text fetches come in the same
  // dump, so a later find_upward for the name, or a read of one, needs no command of its own.
  void look_ahead_for(std::string name);

  // The command line of the candidate search (for the words as given).
  std::string grep_command(const std::vector<std::string>& words) const;
  // Stores every dumped file; gives the paths that hold text, in record order.
  std::vector<std::string> cache_dumped_files(std::string_view output);

 private:
  // The output of a command that needs the tools named (blank-separated), and with `dump` a dump
  // reader; none after a failure. The answer counts only when the command ran to its end.
  std::optional<std::string> run_proven(const std::string& command, const std::string& tools, bool dump);
  bool below_roots(std::string_view path) const;
  std::vector<std::string> upward_steps(const std::string& folder) const;
  // Dumps the paths and notes of each whether it is a regular file; false after a failure.
  bool fetch(const std::vector<std::string>& asked);
  // The paths of `name` in the folders find_upward looks in that no dump has looked at.
  void add_unknown_steps(const std::string& folder, const std::string& name, std::vector<std::string>& asked) const;
  // find_upward's answer when the dumps looked at every step it needs.
  std::optional<std::optional<std::string>> known_upward(const std::string& folder, const std::string& name) const;
  // As the public one; every path the dump names goes to `named`: true with a record, false
  // when named as unreadable.
  std::vector<std::string> cache_dumped_files(std::string_view output, std::unordered_map<std::string, bool>* named);

  std::vector<std::string> roots_;
  std::vector<std::string> pruned_;
  std::vector<std::string> excluded_;
  std::vector<std::string> included_;
  std::optional<std::string> first_failure_;
  CommandRunner runner_;
  std::unordered_map<std::string, std::optional<std::string>> text_cache_;
  std::unordered_set<std::string> unreadable_;
  std::vector<std::string> ahead_;
  // Paths a read_text dump was asked for: whether each is a regular file, or may be one that
  // could not be read.
  std::unordered_map<std::string, bool> regular_;
};

// Folder names the server's search does not enter: the fixed four, then the simple entries of
// the user's folder exclusions (slashes trimmed; entries with an inner "/" left out).
std::vector<std::string> pruned_folder_names(const std::vector<std::string>& folder_excludes);
// The file exclusions that are plain name patterns.
std::vector<std::string> excluded_file_names(const std::vector<std::string>& file_excludes);

// A backslash before each of . [ ] ( ) * + ? { } | ^ $ \ for grep -E.
std::string escape_ere(std::string_view word);

}  // namespace uvo::rename
