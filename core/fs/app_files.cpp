#include "core/fs/app_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <array>

#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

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
  size_t parent_end = text.rfind('/');
  if (parent_end != std::string::npos)
    while (parent_end > 0 && text[parent_end - 1] == '/') --parent_end;  // "a//b" has the parent "a"
  if (text.size() > 1 && parent_end != std::string::npos) {
    // Down from the root one component at a time, each opened from the folder before it, so
    // the walk is linear in the path however deep. The system resolves a path the same way,
    // so the deepest folder reached is the first one that exists from the parent upward.
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t reached = 0;  // the end of the deepest folder opened ("/" for the root)
    for (size_t start = 1; at >= 0 && start <= parent_end;) {
      size_t end = std::min(text.find('/', start), parent_end);
      if (end == start) {  // a doubled separator
        ++start;
        continue;
      }
      // Folders past the system's path limit cannot be named to any other call.
      if (end >= PATH_MAX) break;
      std::string name = text.substr(start, end - start);
      int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) break;
      ::close(at);
      at = next;
      reached = end;
      start = end + 1;
    }
    if (at >= 0) {
      ::close(at);
      std::string folder = reached == 0 ? std::string("/") : text.substr(0, reached);
      return NearestFolder{utf8_lossy(folder), reached == parent_end};
    }
  }
  auto home = home_dir();
  if (!home) return fail("io", home.error().text());
  return NearestFolder{path_to_utf8_lossy(*home), false};
}

}  // namespace uvo
