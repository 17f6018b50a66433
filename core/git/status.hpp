#pragma once
// Reading repositories through git: the status record, a file's text at HEAD, and the search
// for repositories in and below a folder.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uvo {

struct GitStatus {
  std::string top;
  std::optional<std::string> branch;
  std::vector<std::pair<std::string, std::string>> files;  // [path, two-letter code]
  bool bare = false;
  std::optional<std::string> upstream;
  uint32_t ahead = 0, behind = 0;
};
void to_json(nlohmann::ordered_json& out, const GitStatus& status);

// A bare repository or a ".git" folder: "HEAD" file, "objects" and "refs" folders.
bool is_git_dir(const std::string& folder);

std::optional<std::string> git_toplevel(const std::string& folder);

// `git status --porcelain=v1 -z -b` output; never fails.
GitStatus parse_git_status(std::string top, std::string_view output);

std::optional<GitStatus> git_status(const std::string& dir);
std::optional<std::string> git_head_text(const std::string& path);

void find_git_repositories(const std::string& folder, int depth, std::vector<std::string>& found);
std::vector<std::string> git_repositories(const std::string& dir);

}  // namespace uvo
