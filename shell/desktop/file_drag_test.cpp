/*
 * Runs the URI filter on a mixed list, without needing a display.
 */
#include "shell/desktop/file_drag.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(FileDrop, OnlyLocalFileAddressesBecomePaths) {
  // Percent escapes are decoded, "localhost" counts as this machine, and a malformed entry is
  // skipped without ending the list.
  const char* uris[] = {"file:///tmp/a%20b.txt",
                        "http://example.invalid/x",
                        "file://localhost/srv/c",
                        "file://elsewhere/srv/d",
                        "file:///tmp/%C3%A9t%C3%A9",
                        "not a uri",
                        nullptr};
  EXPECT_EQ(local_paths_of_uris(uris),
            (std::vector<std::string>{"/tmp/a b.txt", "/srv/c", "/tmp/\xc3\xa9t\xc3\xa9"}));
  // A null list counts as empty.
  EXPECT_TRUE(local_paths_of_uris(nullptr).empty());
}

}  // namespace
}  // namespace uvo
