#pragma once
// The build folder, found from the running test executable (which the build puts there) rather
// than compiled in: the test objects then hold no path of their own, and the compiler cache serves
// them to a clone of the same commit in any other folder. UVO_BINARY_DIR and UVO_UI_DIST expand to
// these calls.

#include <filesystem>
#include <string>

namespace uvo::testing_support {

inline const char* binary_dir() {
  static const std::string dir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  return dir.c_str();
}

// The front end Vite built into the build folder.
inline const char* ui_dist_dir() {
  static const std::string dir = std::string(binary_dir()) + "/ui-dist";
  return dir.c_str();
}

}  // namespace uvo::testing_support
