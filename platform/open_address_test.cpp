#include "platform/open_address.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/opener.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;

// A folder holding a stand-in opener that records what it was given and does as told.
struct StandIn {
  fs::path dir;
  explicit StandIn(const std::string& body) {
    std::string tmpl = (fs::temp_directory_path() / "uvo-opener-XXXXXX").native();
    dir = ::mkdtemp(tmpl.data());
    // Its PATH holds only its own folder: nothing but shell built-ins and absolute programs.
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << (dir / "got").native()
                                    << "'\n" << body << "\n";
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  }
  ~StandIn() { fs::remove_all(dir); }
  std::string got() const {
    std::ifstream in(dir / "got");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST(OpenAddress, HandsTheAddressToTheOpenerOnTheToolPathAsOneArgument) {
  StandIn ok("exit 0");
  const std::string address = "https://example.org/a;b&c=$(id)'\"";
  ASSERT_TRUE(open_in_system(address, "relative/bin:" + ok.dir.native()).has_value());
  EXPECT_EQ(ok.got(), "1|" + address);

  StandIn refusing("exit 3");
  auto refused = open_in_system("https://example.org/", refusing.dir.native());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 3);

  // Only absolute entries count: an opener in a relative folder is never run.
  fs::path here = fs::current_path();
  fs::current_path(ok.dir.parent_path());
  auto relative = open_in_system("https://example.org/", ok.dir.filename().native());
  fs::current_path(here);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().code, -1);
}

TEST(OpenAddress, AnOpenerThatCannotBeWaitedForIsNoSuccess) {
  StandIn ok("exit 0");
  auto pid = start_opener("x", ok.dir.native());
  ASSERT_TRUE(pid);
  auto first = wait_opener(*pid, std::chrono::seconds(60));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 0);
  // Already reaped: no verdict can come any more.
  EXPECT_FALSE(wait_opener(*pid, std::chrono::milliseconds(100)));

  StandIn slow("exec /bin/sleep 2");
  auto running = start_opener("x", slow.dir.native());
  ASSERT_TRUE(running);
  auto pending = wait_opener(*running, std::chrono::milliseconds(50));
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value()) << "still running: no exit code yet";
}

}  // namespace
}  // namespace uvo
