#include "platform/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(CreateFoldersDurably, MakesEveryMissingFolderOnce) {
  TempDir dir;
  dir.write("file", "x");
  std::string r = dir.path().string();
  struct Case {
    std::string folder;
    fs::path made;  // a folder that exists afterwards
  };
  const Case cases[] = {
      {r + "/a/b/c", dir / "a/b/c"},
      {r + "/a/b/c", dir / "a/b/c"},  // all there already
      {r + "/a/new/", dir / "a/new"},
      {r + "//d///e", dir / "d/e"},
      {r + "/a/../f/g", dir / "f/g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_TRUE(create_folders_durably(c.folder).has_value());
    EXPECT_TRUE(fs::is_directory(c.made));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file in the way, also under a path far past the system's limit (100,000 levels: the walk
  // up is linear and not recursive).
  EXPECT_EQ(create_folders_durably(dir / "file/inner").error().os_code(), ENOTDIR);
  std::string deep = r + "/file";
  for (int i = 0; i < 100'000; ++i) deep += "/x";
  auto refused = create_folders_durably(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_code(), ENOTDIR);
}

}  // namespace
}  // namespace uvo
