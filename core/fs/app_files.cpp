#include "core/fs/app_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "platform/file_io.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace fs = std::filesystem;

namespace {

bool has_image_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return false;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  static constexpr std::array<std::string_view, 9> kKinds = {"png", "jpg",  "gif",  "svg", "bmp",
                                                             "ico", "jpeg", "webp", "avif"};
  return std::find(kKinds.begin(), kKinds.end(), ext) != kKinds.end();
}

}  // namespace

Result<std::string> read_image_file(const std::string& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return fail(absolute.error());
  if (!has_image_extension(*absolute))
    return fail("io", "not an image: " + path_to_utf8_lossy(*absolute));
  struct stat st{};
  if (::stat(absolute->c_str(), &st) != 0) return fail(IoError::last());
  if (static_cast<uint64_t>(st.st_size) > kMaxImageBytes) return fail("io", "image too large");
  auto bytes = read_regular_file(*absolute, kMaxImageBytes);
  if (!bytes) return fail(bytes.error());
  return std::move(*bytes);
}

Result<NearestFolder> nearest_folder(const std::string& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return fail(absolute.error());
  // A trailing separator names the same entry: "/a/b/" has the parent "/a".
  std::string text = absolute->native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path start(text);
  bool has_parent = start.has_relative_path();
  fs::path parent = has_parent ? start.parent_path() : fs::path();
  if (has_parent) {
    for (fs::path at = parent;; at = at.parent_path()) {
      struct stat st{};
      if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return NearestFolder{path_to_utf8_lossy(at), at == parent};
      if (!at.has_relative_path()) break;
    }
  }
  auto home = home_dir();
  if (!home) return fail("io", home.error().text());
  return NearestFolder{path_to_utf8_lossy(*home), false};
}

}  // namespace uvo
