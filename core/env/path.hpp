#pragma once
// The effective PATH that tool processes get: the process's own PATH followed by the PATH of
// the user's login shell (a desktop session started from a display manager often lacks what the
// user's profile adds: ~/.local/bin, nvm, composer ...). The login shell is probed once, with a
// time limit, and its answer kept for the life of the process. Only absolute folders count: an
// empty or relative entry would run a project's own `git` or `node`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uvo {

// The folders of a ':'-separated PATH text, in order, repetitions included; empty and relative
// entries are dropped.
std::vector<std::string> split_path_list(std::string_view text);

// `first` then `more`, each folder once: a folder repeats another when both are equal after
// their trailing slashes are removed; the form seen first is kept.
std::vector<std::string> merge_path_lists(const std::vector<std::string>& first,
                                          const std::vector<std::string>& more);

// The login shell's PATH as printed between two markers by the probe; absent when the markers
// are missing.
std::optional<std::string> parse_login_path_probe(std::string_view output);

// The login shell's PATH, probed once: the first callers wait up to ~3 s for it; an answer that
// comes later is kept for the calls after it. Absent when there is no usable shell or no answer
// yet.
std::optional<std::string> login_shell_path();

// Runs `shell -l` once and reads its PATH (waits for the shell, up to two minutes).
std::optional<std::string> probe_login_shell_path(const std::string& shell);

std::vector<std::string> effective_path();

// The effective PATH joined with ':' for a child's PATH variable.
std::string tool_path_env();

// The PATH of a tool process beside another program (a language server given with its folder,
// npm beside node): that folder, then the tool PATH's folders. Empty when the folder holds ":",
// which cannot be written inside a PATH value.
std::string path_with_folder(const std::string& folder);

// The first executable regular file of that name along the effective PATH (an absolute name is
// checked as it stands).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The same along a given list of folders.
std::optional<std::filesystem::path> find_in_folders(std::string_view name,
                                                     const std::vector<std::string>& folders);

}  // namespace uvo
