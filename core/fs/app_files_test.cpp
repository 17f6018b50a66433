#include "core/fs/app_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace uvo {
namespace {
namespace fs = std::filesystem;

TEST(AppFiles, ImageRead) {
  char tmpl[] = "/tmp/uvo-img-XXXXXX";
  fs::path dir(::mkdtemp(tmpl));
  std::ofstream(dir / "Logo.PNG") << "png-bytes";
  std::ofstream(dir / ".png") << "x";
  fs::create_directory(dir / "folder.png");

  EXPECT_EQ(read_image_file((dir / "Logo.PNG").string()), "png-bytes");
  auto dot = read_image_file((dir / ".png").string());
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().message, "not an image: " + (dir / ".png").string());
  auto folder = read_image_file((dir / "folder.png").string());
  ASSERT_FALSE(folder);
  EXPECT_STREQ(folder.error().rudi, "io");
  EXPECT_FALSE(read_image_file((dir / "missing.png").string()));
  auto empty = read_image_file("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "cannot make an empty path absolute");

  {
    std::ofstream big(dir / "big.png", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxImageBytes));
    big.put('x');
  }
  EXPECT_EQ(read_image_file((dir / "big.png").string()).error().message, "image too large");
  fs::remove_all(dir);
}

TEST(AppFiles, NearestFolder) {
  char tmpl[] = "/tmp/uvo-near-XXXXXX";
  fs::path dir(::mkdtemp(tmpl));
  std::ofstream(dir / "f.txt") << "x";
  auto file = nearest_folder((dir / "f.txt").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->folder, dir.string());
  EXPECT_TRUE(file->parent_exists);
  auto deep = nearest_folder((dir / "a" / "b" / "c.txt").string());
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->folder, dir.string());
  EXPECT_FALSE(deep->parent_exists);
  auto root = nearest_folder("/");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->parent_exists);  // no parent: the home folder
  fs::remove_all(dir);
}

}  // namespace
}  // namespace uvo
