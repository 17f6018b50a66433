#include "platform/open_address.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace uvo {
namespace {
namespace fs = std::filesystem;

// A stand-in opener on PATH records what it was given and exits with the code we choose.
TEST(OpenAddress, HandsTheAddressToTheOpenerAsOneArgument) {
  fs::path dir = fs::temp_directory_path() / ("uvo-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/got\"\n"
                        << "exit ${UVO_TEST_OPENER_EXIT:-0}\n";
  fs::permissions(opener, fs::perms::owner_all);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  const std::string address = "https://example.org/a;b&c=$(id)'\"";
  ASSERT_TRUE(open_in_system(address).has_value());
  std::ifstream got(dir / "got");
  std::string text((std::istreambuf_iterator<char>(got)), {});
  EXPECT_EQ(text, "1|" + address);

  setenv("UVO_TEST_OPENER_EXIT", "3", 1);
  auto refused = open_in_system("https://example.org/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 3);

  setenv("PATH", old_path.c_str(), 1);
  unsetenv("UVO_TEST_OPENER_EXIT");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace uvo
