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
  write(root / ".png", "x");
  EXPECT_EQ(read_image_file((root / ".png").string()).error().message,
            "not an image: " + (root / ".png").string());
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
  fs::resize_file(big, kMaxImageBytes + 1);
  EXPECT_EQ(read_image_file(big.string()).error().message, "image too large");
}

TEST_F(AppFilesTest, FindsTheNearestExistingFolder) {
  write(root / "sub" / "file.txt", "x");
  auto found = nearest_folder((root / "sub" / "file.txt").string()).value();
  EXPECT_EQ(found.folder, (root / "sub").string());
  EXPECT_TRUE(found.parent_exists);
  found = nearest_folder((root / "gone" / "deeper" / "file.txt").string()).value();
  EXPECT_EQ(found.folder, root.string());
  EXPECT_FALSE(found.parent_exists);
  found = nearest_folder((root / "sub" / "new" / "").string()).value();
  EXPECT_EQ(found.folder, (root / "sub").string());
  EXPECT_TRUE(found.parent_exists);
  EXPECT_EQ(nearest_folder("/").value().parent_exists, false);
}

}  // namespace
}  // namespace uvo
