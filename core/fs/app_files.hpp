#pragma once
// Small file services of the application: reading a picture for the image preview, and the
// nearest folder that still exists above a path.

#include <filesystem>
#include <string>

#include "core/error/command_error.hpp"

namespace uvo {

inline constexpr uint64_t kMaxImageBytes = 64ull << 20;

// The image's bytes; "not an image: <path>" for other extensions, "image too large" above 64 MiB.
Result<std::string> read_image_file(const std::string& path);

struct NearestFolder {
  std::string folder;
  bool parent_exists = false;
};

// The first existing folder from the path's parent upward, else the home folder.
Result<NearestFolder> nearest_folder(const std::string& path);

}  // namespace uvo
