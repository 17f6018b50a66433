#pragma once
// The file tree's operations on local files: copy, move, free copy names and the path terms
// they rest on. Paths are as the front end sends them (relative ones against the current
// folder); "/" is the only separator, so "\" stays part of a name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo {

// Component-wise: repeated "/", "." components and a trailing "/" do not count; case does;
// ".." and links are not resolved.
bool same_path(std::string_view a, std::string_view b);
// The folder's components lead the path's (a folder is inside itself).
bool path_inside(std::string_view path, std::string_view folder);
// The last component when it is an ordinary name (none for "/", "..", "").
std::optional<std::string> path_name(std::string_view path);
// The folder with one more component, "/" between unless the folder ends in one.
std::string join_path(std::string_view folder, std::string_view name);

// The metadata query following links: absent when it fails, else whether it is a folder.
std::optional<bool> path_kind(const std::string& path);

CommandError already_exists_error(std::string_view path);

// Copies one item to an exact path, following links; a folder is merged into an existing one.
// "fs.intoItself" when `to` lies inside the folder `from` (also after resolving links), "io"
// for the file system's failures, a link cycle included. Copying a file onto itself (the same
// file by another name) leaves it untouched.
Result<void> copy_path(const std::string& from, const std::string& to);

// Renames, or copies and removes across file systems; never replaces an existing target except
// the same item renamed to another letter case.
Result<void> move_path(const std::string& from, const std::string& to);

// The first of "<base> copy<ext>", "<base> copy 2<ext>" ... "<base> copy 999<ext>" not taken
// in the folder; "fs.exists" for the source when all are.
Result<std::string> free_copy_path(const std::string& folder, const std::string& source);

}  // namespace uvo
