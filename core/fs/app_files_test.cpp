/*
 * Tests image reading and the search for the nearest folder against real files. Each test gets its
 * own tree, built before it and removed after it by the fixture, so the tests can run in any
 * order.
 */
#include "core/fs/app_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace uvo {
namespace {
namespace fs = std::filesystem;

class AppFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal below
    // clears what an earlier process with the same id left.
    root = fs::temp_directory_path() / ("uvo-appfiles-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sub");
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  fs::path root;
};

TEST_F(AppFilesTest, ReadsImagesByExtension) {
  write(root / "Logo.PNG", "\x89PNG");
  EXPECT_EQ(read_image_file((root / "Logo.PNG").string()).value(), "\x89PNG");
  // std::filesystem treats a name whose only dot comes first as having no extension, so ".png" is
  // refused although its ending looks right.
  write(root / ".png", "x");
  EXPECT_EQ(read_image_file((root / ".png").string()).error().message,
            "not an image: " + (root / ".png").string());
  // notes.txt was never created: the extension is judged before the file is looked up, so the
  // answer is not a missing-file error.
  EXPECT_EQ(read_image_file((root / "notes.txt").string()).error().message,
            "not an image: " + (root / "notes.txt").string());
  EXPECT_EQ(read_image_file("").error().message, "cannot make an empty path absolute");
  auto missing = read_image_file((root / "gone.jpg").string());
  EXPECT_STREQ(missing.error().rudi, "io");
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
  fs::create_directory(root / "folder.png");
  EXPECT_NE(read_image_file((root / "folder.png").string()).error().message.find("(os error 21)"),
            std::string::npos);
  // A FIFO with an image name is refused at once instead of blocking the read.
  ASSERT_EQ(mkfifo((root / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(read_image_file((root / "pipe.png").string()).error().message, "not a regular file");
}

TEST_F(AppFilesTest, RefusesImagesOverTheLimit) {
  fs::path big = root / "big.bmp";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, kMaxImageBytes);
  EXPECT_TRUE(read_image_file(big.string()).has_value());
  // The limit is inclusive: 67,108,864 bytes are read, one more is refused.
  fs::resize_file(big, kMaxImageBytes + 1);
  EXPECT_EQ(read_image_file(big.string()).error().message, "image too large");
}

TEST_F(AppFilesTest, FindsTheNearestExistingFolder) {
  write(root / "sub" / "file.txt", "x");
  fs::create_directory_symlink(root / "sub", root / "link");
  std::string r = root.string();
  std::string deep = r + "/gone";
  for (int i = 0; i < 100'000; ++i) deep += "/x";
  struct Case {
    std::string path, folder;
    bool parent_exists;
  };
  // For "sub/file.txt/inner" the parent is file.txt. Opening it as a folder fails, so the walk
  // ends at sub, and parent_exists is false because sub is not the parent itself.
  const Case cases[] = {
      {r + "/sub/file.txt", r + "/sub", true},
      {r + "/gone/deeper/file.txt", r, false},
      {r + "/sub/new/", r + "/sub", true},
      {r + "/sub//new", r + "/sub", true},
      {r + "/sub/file.txt/inner", r + "/sub", false},  // a file is no folder
      {r + "/gone/../sub/new", r, false},              // resolved as the system does
      {r + "/sub/../sub/new", r + "/sub/../sub", true},
      {r + "/link/new", r + "/link", true},
      {"/new-at-the-root", "/", true},
      {deep + "/file.txt", r, false},  // 100,000 levels: the walk is linear
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 200));
    auto found = nearest_folder(c.path).value();
    EXPECT_EQ(found.folder, c.folder);
    EXPECT_EQ(found.parent_exists, c.parent_exists);
  }
  // The root has no parent, so the home folder is returned with parent_exists false.
  EXPECT_EQ(nearest_folder("/").value().parent_exists, false);
}

}  // namespace
}  // namespace uvo
