#include "core/packages/ids.hpp"

namespace uvo {

Result<std::string> validate_package_id(std::string_view id) {
  auto bad = [&] { return fail("packages.invalid", "bad package id: " + std::string(id)); };
  if (id.empty() || id.front() == '.') return bad();
  for (char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.';
    if (!allowed) return bad();
  }
  // These folders hold one folder per package; a package of that name would be taken for them,
  // and removing it would remove every package's runtime or storage.
  if (id == "runtime" || id == "storage") return bad();
  return std::string(id);
}

Result<std::string> validate_package_path(std::string_view path) {
  auto bad = [&] { return fail("packages.invalid", "bad path in package: " + std::string(path)); };
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.front() == '/')
    return bad();
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty()) {
      if (part == ".." || (first && part == ".")) return bad();
      first = false;
    }
    start = end + 1;
  }
  if (first) return bad();
  return std::string(path);
}

}  // namespace uvo
