/*
 * Turns each path into a resolved folder plus the item's own name in a first pass, and hands the
 * results to GIO one by one in a second, so a path refused in the first pass leaves the disk
 * untouched.
 */
#include "platform/trash.hpp"

#include <stdlib.h>

#include <gio/gio.h>

#include "platform/io_error.hpp"
#include "platform/paths.hpp"

namespace uvo {

std::expected<void, std::string> move_to_trash(const std::vector<std::string>& paths) {
  std::vector<std::string> items;
  for (const auto& p : paths) {
    if (p.empty()) return std::unexpected(std::string("an empty path cannot go to the trash"));
    auto absolute = make_absolute(p);
    if (!absolute) return std::unexpected(p + ": " + absolute.error().text());
    std::string text = absolute->native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // With trailing slashes gone, "/home/a/link/" splits into the folder "/home/a" and the name
    // "link". Left on, they would make the name empty.
    size_t slash = text.rfind('/');
    std::string name = text.substr(slash + 1);
    if (text == "/" || name.empty() || name == "." || name == "..")
      return std::unexpected(p + ": the item has no folder above it");
    std::string folder = slash == 0 ? "/" : text.substr(0, slash);
    // Given a null buffer, realpath allocates the result, which is freed here once copied.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (!real) return std::unexpected(p + ": " + IoError::last().text());
    std::string resolved = real;
    ::free(real);
    // The root already ends in a slash; joining it like other folders would give "//name".
    items.push_back(resolved == "/" ? "/" + name : resolved + "/" + name);
  }

  std::string first;
  size_t failed = 0;
  for (const auto& item : items) {
    GFile* file = g_file_new_for_path(item.c_str());
    GError* error = nullptr;
    if (!g_file_trash(file, nullptr, &error)) {
      // Only the first failure's text is kept, and the loop goes on to the remaining items. Three
      // failures end as the first text plus "(and 2 more item(s))".
      if (failed++ == 0) first = item + ": " + (error ? error->message : "unknown failure");
    }
    if (error) g_error_free(error);
    g_object_unref(file);
  }
  if (failed == 0) return {};
  if (failed > 1) first += " (and " + std::to_string(failed - 1) + " more item(s))";
  return std::unexpected(first);
}

}  // namespace uvo
