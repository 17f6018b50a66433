/*
 * Keeps one optional path per AppFolder value in a static table that every access locks; the enum
 * value is the array index, so the array's size must keep pace with the enum.
 */
#include "core/fs/app_folders.hpp"

#include <array>
#include <mutex>

namespace uvo {
namespace {

struct Store {
  std::mutex mutex;
  std::array<std::optional<std::filesystem::path>, 4> folders;
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

bool store_app_folder(AppFolder which, std::filesystem::path folder) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  auto& slot = s.folders[static_cast<size_t>(which)];
  if (slot) return false;
  slot = std::move(folder);
  return true;
}

std::optional<std::filesystem::path> app_folder(AppFolder which) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.folders[static_cast<size_t>(which)];
}

}  // namespace uvo
