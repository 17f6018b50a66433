// The package commands through the bridge, over a packages folder of the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
using testing_support::CommandBridge;
using testing_support::TempDir;

// Points XDG_DATA_HOME at a temporary folder, so that the commands work on packages there and not
// on the user's. The bridge is built before the constructor body sets the variable, which works
// because each command asks for the folder when it runs. The destructor body puts the variable
// back before dir_ is destroyed.
class PackageCommands : public ::testing::Test {
 protected:
  PackageCommands() {
    const char* old = ::getenv("XDG_DATA_HOME");
    if (old) saved_ = old;
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  }
  ~PackageCommands() override {
    // An empty saved_ means the variable was unset, so it is removed again rather than set to an
    // empty string.
    saved_ ? ::setenv("XDG_DATA_HOME", saved_->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  }
  TempDir dir_;
  CommandBridge bridge_;
  std::optional<std::string> saved_;
};

TEST_F(PackageCommands, ListReadRemoveAndRefusedIds) {
  EXPECT_EQ(bridge_.ok("packages_installed", Json::object()), Json::array());
  EXPECT_TRUE(bridge_.ok("packages_remove", Json{{"id", "absent"}}).is_null());
  dir_.write("com.quenlow.uvorudi/Packages/b/.uvo-package.json", R"({"version": "2", "id": "b"})");
  dir_.write("com.quenlow.uvorudi/Packages/b/themes/t.json", "{\"name\": \"T\"}");
  dir_.write("com.quenlow.uvorudi/Packages/A/.uvo-package.json", "[1]");
  dir_.write("com.quenlow.uvorudi/Packages/storage/.uvo-package.json", "{}");
  Json list = bridge_.ok("packages_installed", Json::object());
  // Three folders but two packages: storage is left out. A comes before b, as upper-case letters
  // do in byte order. A's file is valid JSON but no object, and the package is still listed, with
  // a null version.
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["id"], "A");
  EXPECT_TRUE(list[0]["version"].is_null());
  EXPECT_EQ(list[1]["version"], "2");
  EXPECT_TRUE(list[1]["manifest"].is_null());
  EXPECT_EQ(bridge_.ok("packages_read", Json{{"id", "b"}, {"path", "themes/t.json"}}), "{\"name\": \"T\"}");
  // A file larger than any a package needs is refused without being read (it is sparse here).
  dir_.write("com.quenlow.uvorudi/Packages/b/themes/huge.json", "");
  // (32 << 20) + 1 is 33,554,433, one byte more than 32 MiB.
  std::filesystem::resize_file(dir_ / "com.quenlow.uvorudi/Packages/b/themes/huge.json", (32u << 20) + 1);
  EXPECT_NE(bridge_.error("packages_read", Json{{"id", "b"}, {"path", "themes/huge.json"}}).dump().find("too large"),
            std::string::npos);
  // Reserved names, a step out of the folder and a leading dot are refused alike by the three
  // commands tried here.
  for (const char* id : {"storage", "runtime", "../b", ".hidden"}) {
    Json refused = bridge_.error("packages_read", Json{{"id", id}, {"path", "x"}});
    EXPECT_EQ(refused["rudi"], "packages.invalid") << id;
    EXPECT_EQ(bridge_.error("packages_remove", Json{{"id", id}})["rudi"], "packages.invalid") << id;
    EXPECT_EQ(bridge_.error("packages_npm_install", Json{{"id", id}, {"node", "node"}, {"dependencies", Json::object()}})["rudi"],
              "packages.invalid");
  }
  EXPECT_TRUE(dir_.read("com.quenlow.uvorudi/Packages/storage/.uvo-package.json") == "{}");
  EXPECT_TRUE(bridge_.ok("packages_remove", Json{{"id", "b"}}).is_null());
  EXPECT_EQ(bridge_.ok("packages_installed", Json::object()).size(), 1u);
  // The application's own key does not verify a catalogue signed by anybody else.
  dir_.write("source/index.json", "{}");
  dir_.write("source/index.json.sig", "bm90IGEgc2lnbmF0dXJl");
  // Both files exist, so the refusal comes from the signature check and not from a missing file.
  Json unsigned_ = bridge_.error("packages_catalog", Json{{"source", (dir_ / "source").string()}, {"proxy", nullptr}});
  EXPECT_EQ(unsigned_["rudi"], "packages.signature");
}

}  // namespace
}  // namespace uvo
