#include "platform/file_io.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::TempDir;

// A file is read whole; one that holds more than its size told (as /proc files do, whose size
// reads 0) is read past that size, within the limit.
TEST(ReadRegularFile, ReadsWholeFilesAndWhatTheirSizeDidNotTell) {
  TempDir dir;
  dir.write("a.txt", "hello");
  dir.write("empty.txt", "");
  EXPECT_EQ(read_regular_file(dir / "a.txt").value(), "hello");
  EXPECT_EQ(read_regular_file(dir / "empty.txt").value(), "");
  EXPECT_EQ(read_regular_file(dir / "a.txt", 4).error().text(), "file too large");
  auto status = read_regular_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  auto maps = read_regular_file("/proc/self/smaps");
  ASSERT_TRUE(maps.has_value());
  EXPECT_GT(maps->size(), 4096u);  // more than one probe's worth
  EXPECT_EQ(read_regular_file("/proc/self/status", 10).value(), status->substr(0, 10));
}

}  // namespace
}  // namespace uvo
