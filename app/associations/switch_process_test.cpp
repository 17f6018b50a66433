// The real program started with an association switch writes or removes the associations and
// ends with its code, without opening an editor or printing an address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AssociationSwitch : public ::testing::Test {
 protected:
  void SetUp() override { UVO_REQUIRE_PROGRAM(); }

  // The exit code, or -1 when the program did not end within 20 s (then it ran an editor).
  int run(const std::string& flag, const fs::path& data_home, const std::string& locale = "C.UTF-8") {
    ProcessCommand c;
    c.program = testing_support::program_path();
    c.args = {flag, "--browser"};
    c.env = {{"HOME", dir_.path().string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_DATA_HOME", data_home.string()},
             {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
             {"APPIMAGE", "/opt/Uvo Rudi.AppImage"},
             {"LANG", locale}};
    c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES"};
    c.stdin_mode = Stdio::Null;
    c.stdout_mode = Stdio::Pipe;
    auto child = spawn_in_job(c);
    EXPECT_TRUE(child);
    if (!child) return -2;
    std::optional<int> code;
    EXPECT_TRUE(testing_support::eventually([&] {
      auto status = child->try_wait();
      if (status) code = status->code;
      return status.has_value();
    })) << "the program never ended";
    if (!code) return -1;
    char buf[64];
    EXPECT_LE(::read(child->stdout_fd(), buf, sizeof buf), 0) << "the switch printed something";
    return *code;
  }

  testing_support::TempDir dir_;
};

// --help prints the usage and ends with 0, opening no editor (which would print its address
// and run on); after "--" it is a file name like any other.
TEST_F(AssociationSwitch, TheHelpSwitchPrintsTheUsageAndEnds) {
  for (const char* flag : {"--help", "-h"}) {
    ProcessCommand c;
    c.program = testing_support::program_path();
    c.args = {"--browser", flag};
    c.env = {{"HOME", dir_.path().string()},
             {"XDG_CONFIG_HOME", (dir_ / "config").string()},
             {"XDG_DATA_HOME", (dir_ / "data").string()},
             {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    c.stdin_mode = Stdio::Null;
    c.stdout_mode = Stdio::Pipe;
    auto child = spawn_in_job(c);
    ASSERT_TRUE(child);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
      // An editor that started prints its address and runs on: stop it rather than wait.
      if (out.find("http://127.0.0.1:") != std::string::npos) child->kill_group();
    }
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << flag;
    EXPECT_TRUE(out.starts_with("Usage: uvo-rudi ")) << flag << ": " << out;
    EXPECT_NE(out.find("--browser"), std::string::npos);
  }
}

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

// The entry the desktop shows: the program's own icon installed in the user's hicolor theme
// under the name the entry gives, and the comment in the language of the user's locale.
TEST_F(AssociationSwitch, TheEntryNamesItsIconAndSpeaksTheLocalesLanguage) {
  for (auto [locale, comment] : std::vector<std::pair<std::string, std::string>>{
           {"en_GB.UTF-8", "Comment=Code editor by Quenlow\n"}, {"pt_BR.UTF-8", "Comment=Editor de código da Quenlow\n"}}) {
    SCOPED_TRACE(locale);
    ASSERT_EQ(run("--register-associations", dir_ / "data", locale), 0);
    std::string entry = dir_.read("data/applications/com.quenlow.uvorudi.desktop");
    EXPECT_NE(entry.find(comment), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=com.quenlow.uvorudi\n"), std::string::npos) << entry;
    std::vector<fs::path> icons;
    for (const auto& size : fs::directory_iterator(dir_ / "data/icons/hicolor"))
      if (fs::exists(size.path() / "apps/com.quenlow.uvorudi.png")) icons.push_back(size.path() / "apps/com.quenlow.uvorudi.png");
    ASSERT_EQ(icons.size(), 1u);
    // A folder of the theme is named by the icon's size, which its PNG header states.
    std::string png = dir_.read(fs::relative(icons[0], dir_.path()));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto be32 = [&png](size_t at) {
      return (uint32_t{static_cast<unsigned char>(png[at])} << 24) | (uint32_t{static_cast<unsigned char>(png[at + 1])} << 16) |
             (uint32_t{static_cast<unsigned char>(png[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(png[at + 3])};
    };
    EXPECT_EQ(icons[0].parent_path().parent_path().filename().string(), std::to_string(be32(16)) + "x" + std::to_string(be32(20)));
  }
  EXPECT_EQ(run("--unregister-associations", dir_ / "data"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "data/applications/com.quenlow.uvorudi.desktop"));
  for (const auto& size : fs::directory_iterator(dir_ / "data/icons/hicolor"))
    EXPECT_FALSE(fs::exists(size.path() / "apps/com.quenlow.uvorudi.png")) << size.path();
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
