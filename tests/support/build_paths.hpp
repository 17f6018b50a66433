#pragma once
// The build folder, found from the running test executable (which the build puts there) rather
// than compiled in: the test objects then hold no path of their own, and the compiler cache serves
// them to a clone of the same commit in any other folder. UVO_BINARY_DIR and UVO_UI_DIST expand to
// these calls.

#include <unistd.h>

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

inline std::string program_path() { return std::string(binary_dir()) + "/uvo-rudi"; }

inline bool program_built() { return ::access(program_path().c_str(), X_OK) == 0; }

}  // namespace uvo::testing_support

// The program is built before its tests, so a missing program fails the test instead of letting it
// pass unseen. (The sanitizer tree, which builds the tests alone, leaves these tests out.)
#define UVO_REQUIRE_PROGRAM()                                                                  \
  do {                                                                                         \
    ASSERT_TRUE(::uvo::testing_support::program_built())                                       \
        << "uvo-rudi is not built in " << ::uvo::testing_support::binary_dir();                \
  } while (false)
