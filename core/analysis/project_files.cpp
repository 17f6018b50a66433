/*
 * Turns a path text into a place below a root folder, or refuses it, and reads the file there up
 * to a size limit. path_inside first checks the text and then the resolved path. read_project_file
 * calls it before touching the disk for the file, and uses the resolved path from then on.
 */
#include "core/analysis/project_files.hpp"

#include <algorithm>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace fs = std::filesystem;

namespace {

// Compares whole components, so /a/bc does not count as below /a/b, as a comparison of characters
// would have it.
bool has_prefix(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::optional<fs::path> path_inside(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  fs::path rel(relative);
  for (const auto& part : rel)
    if (part == "..") return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  // A trailing slash leaves an empty last component, which has_prefix would compare with the first
  // name below the root and find different.
  if (!base.has_filename() && base != base.root_path()) base = base.parent_path();
  // A link on the way may point anywhere: the resolved path must stay below the root.
  fs::path resolved = fs::weakly_canonical(base / rel, ec);
  if (ec || !has_prefix(resolved, base)) return std::nullopt;
  return resolved;
}

std::optional<ProjectFileRead> read_project_file(const fs::path& root, std::string_view relative,
                                                 uint64_t max_bytes) {
  auto path = path_inside(root, relative);
  if (!path) return std::nullopt;
  std::error_code ec;
  auto status = fs::status(*path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (!fs::is_regular_file(status) || fs::file_size(*path, ec) > max_bytes || ec)
    return ProjectFileRead{};
  auto bytes = read_regular_file(*path, max_bytes);
  if (!bytes) return ProjectFileRead{};
  return ProjectFileRead{utf8_lossy(*bytes)};
}

}  // namespace uvo
