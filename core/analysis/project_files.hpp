#pragma once
// The one way a path named by an analysis profile (a package's profile file, a project file a
// rule reads) reaches the disk: resolved below its folder with every symbolic link followed, so
// neither "..", an absolute path nor a link can lead a reader out of the project.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// `relative` resolved below `root`: absent when the text is empty or absolute, holds a ".."
// component, or resolves (links followed) to a place outside the root.
std::optional<std::filesystem::path> path_inside(const std::filesystem::path& root,
                                                 std::string_view relative);

// A gathered project file: absent when the path is refused or nothing is there; a file without
// content when it is larger than `max_bytes` or not a regular file; otherwise its text, invalid
// UTF-8 sequences replaced by U+FFFD.
struct ProjectFileRead {
  std::optional<std::string> content;
};
std::optional<ProjectFileRead> read_project_file(const std::filesystem::path& root,
                                                 std::string_view relative, uint64_t max_bytes);

}  // namespace uvo
