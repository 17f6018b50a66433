// The real program started with an association switch writes or removes the associations and
// ends with its code, without opening an editor or printing an address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/child_process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AssociationSwitch : public ::testing::Test {
 protected:
  void SetUp() override { UVO_REQUIRE_PROGRAM(); }

  // The exit code, or -1 when the program did not end within 20 s (then it ran an editor).
  int run(const std::string& flag, const fs::path& data_home) {
    ProcessCommand c;
    c.program = testing_support::program_path();
    c.args = {flag, "--browser"};
    c.env = {{"HOME", dir_.path().string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_DATA_HOME", data_home.string()},
             {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"APPIMAGE", "/opt/Uvo Rudi.AppImage"}};
    c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    c.stdin_mode = Stdio::Null;
    c.stdout_mode = Stdio::Pipe;
    auto child = spawn_in_job(c);
    EXPECT_TRUE(child);
    if (!child) return -2;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (auto status = child->try_wait()) {
        char buf[64];
        EXPECT_LE(::read(child->stdout_fd(), buf, sizeof buf), 0) << "the switch printed something";
        return status->code;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  testing_support::TempDir dir_;
};

TEST_F(AssociationSwitch, RegistersFromTheSettingsAndExits) {
  dir_.write("config/com.quenlow.uvorudi/settings.json",
             "{\n  // only text\n  \"associations_groups\": [\"text\"],\n  \"associations_extra\": [\"Tpl\"],\n}\n");
  EXPECT_EQ(run("--register-associations", dir_ / "data"), 0);
  std::string entry = dir_.read("data/applications/com.quenlow.uvorudi.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/Uvo Rudi.AppImage\" %F\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find(".md:text/markdown;"), std::string::npos) << entry;
  EXPECT_NE(entry.find(".tpl:text/x-uvorudi-tpl;"), std::string::npos) << entry;
  EXPECT_EQ(entry.find(".php"), std::string::npos) << entry;

  EXPECT_EQ(run("--unregister-associations", dir_ / "data"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "data/applications/com.quenlow.uvorudi.desktop"));
}

TEST_F(AssociationSwitch, AFifoInPlaceOfTheSettingsReadsAsNoSettings) {
  fs::create_directories(dir_ / "config/com.quenlow.uvorudi");
  ASSERT_EQ(::mkfifo((dir_ / "config/com.quenlow.uvorudi/settings.json").c_str(), 0600), 0);
  EXPECT_EQ(run("--register-associations", dir_ / "data"), 0);  // -1: it waited on the FIFO
  std::string entry = dir_.read("data/applications/com.quenlow.uvorudi.desktop");
  EXPECT_NE(entry.find(".md:text/markdown;"), std::string::npos) << entry;  // the default choices
}

TEST_F(AssociationSwitch, AFailedRegistrationExitsWithOne) {
  dir_.write("blocked", "a file where the data folder should be");
  EXPECT_EQ(run("--register-associations", dir_ / "blocked" / "data"), 1);
  EXPECT_EQ(run("--unregister-associations", dir_ / "blocked" / "data"), 1);
}

}  // namespace
}  // namespace uvo
