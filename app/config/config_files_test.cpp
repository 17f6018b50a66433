/*
 * Tests the configuration files, the guarded write beneath them and the Sublime Text lookup on
 * real files. The fixture points XDG_CONFIG_HOME at a fresh temporary folder, from which both the
 * application's folder and the Sublime folders are derived, so a test must run inside it to stay
 * off the user's own settings.
 */
#include "app/config/config_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/config/file_write.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/uvo-config-XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl));
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied because the pointer from getenv may no longer hold the old value once setenv has run.
    old_ = old ? std::optional<std::string>(old) : std::nullopt;
    // The cfg folder is not created here, so the first read meets a missing folder as well as a
    // missing file.
    setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed again, which differs from setting it to "".
    old_ ? setenv("XDG_CONFIG_HOME", old_->c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file when
    // put() returns.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(ConfigFiles, ReadWriteRoundTripKeepsTheText) {
  fs::path app = dir_ / "cfg" / "com.quenlow.uvorudi";
  auto first = read_config("settings.json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, (app / "settings.json").string());
  // A missing file is a successful read without text, not an error.
  EXPECT_EQ(first->text, std::nullopt);

  // Comments are not strict JSON: the text must come back byte for byte, never parsed and written
  // anew.
  std::string text = "{\n  // the user's comment\n  \"editor.fontSize\": 14, /* kept */\n}\n";
  auto written = write_config("settings.json", text);  // the folder is created
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, (app / "settings.json").string());
  EXPECT_EQ(read_config("settings.json")->text, text);
  ASSERT_TRUE(write_config("settings.json", "{}"));
  EXPECT_EQ(read_config("settings.json")->text, "{}");
  EXPECT_EQ(fs::directory_iterator(app)->path().filename(), "settings.json");  // no leftovers
  // A text larger than a read takes is refused, and the file kept.
  auto huge = write_config("settings.json", std::string((64u << 20) + 1, ' '));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "file too large");
  EXPECT_EQ(read_config("settings.json")->text, "{}");

  for (const char* bad :
       {"Settings.json", "../settings.json", "sub/settings.json", "other.json", ""}) {
    // Names are compared whole with the known four, so another case, a path or an empty name is
    // refused before any file is touched.
    auto r = read_config(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_STREQ(r.error().rudi, "io");
    EXPECT_EQ(r.error().message, std::string("not a configuration file: ") + bad);
    EXPECT_FALSE(write_config(bad, "x"));
  }
  EXPECT_FALSE(config_is_synced("projects.json"));
  EXPECT_TRUE(config_is_synced("connections.json"));

  // Put in place directly; the byte 0xff cannot occur in UTF-8, so the read must fail instead of
  // passing on damaged text.
  put(app / "keybindings.json", "\xff\xfe[]");
  auto invalid = read_config("keybindings.json");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "stream did not contain valid UTF-8");
  EXPECT_EQ(invalid.error().detail, "stream did not contain valid UTF-8");
}

TEST_F(ConfigFiles, WriteRefusesAFileThatChangedOrAppeared) {
  fs::path p = dir_ / "f.json";
  put(p, "old");
  auto seen = file_state(p);
  ASSERT_TRUE(seen);
  // Sets the two writes apart in file time; their sizes differ too, 3 and 13 bytes.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  put(p, "other program");
  auto changed = write_config_file(p, "mine", seen);
  ASSERT_FALSE(changed);
  EXPECT_STREQ(changed.error().rudi, "save.originalChanged");
  EXPECT_EQ(get(p), "other program");

  // No expected state means the target must not exist, so the file already there blocks the write.
  auto exists = write_config_file(p, "mine", std::nullopt);
  ASSERT_FALSE(exists);
  EXPECT_STREQ(exists.error().rudi, "save.exists");

  // Taken while the file still exists, so that the write expects a state that is gone.
  auto now = file_state(p);
  fs::remove(p);
  auto missing = write_config_file(p, "mine", now);
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().rudi, "save.originalMissing");

  ASSERT_TRUE(write_config_file(p, "secret", std::nullopt, /*owner_only=*/true));
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(get(p), "secret");

  // An ordinary write keeps the file's mode; a secret's write takes it to the owner alone.
  ::chmod(p.c_str(), 0644);
  // The state is taken anew for each write, since the write before it changed the file.
  ASSERT_TRUE(write_config_file(p, "plain", file_state(p)));
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(write_config_file(p, "secret again", file_state(p), /*owner_only=*/true));
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(get(p), "secret again");
}

TEST_F(ConfigFiles, SublimeFilesFromTheFirstFolderThatHasThem) {
  fs::path st = dir_ / "cfg" / "sublime-text" / "Packages" / "User";
  fs::path st3 = dir_ / "cfg" / "sublime-text-3" / "Packages" / "User";
  EXPECT_EQ(read_sublime_file("Default (Linux).sublime-keymap"), std::nullopt);
  put(st3 / "Default (Linux).sublime-keymap", "[3]");
  put(st3 / "Preferences.sublime-settings", "{3}");
  // Only the sublime-text-3 folder exists so far; it is searched second.
  EXPECT_EQ(read_sublime_file("Default (Linux).sublime-keymap"), "[3]");
  put(st / "Default (Linux).sublime-keymap", "[4]");
  put(st / "Preferences.sublime-settings", "\xc3\x28");  // not UTF-8: counts as missing
  EXPECT_EQ(read_sublime_file("Default (Linux).sublime-keymap"), "[4]");
  // The fallback works file by file: the key map now comes from the newer folder, while the
  // unreadable preferences there give way to the older ones.
  EXPECT_EQ(read_sublime_file("Preferences.sublime-settings"), "{3}");
}

}  // namespace
}  // namespace uvo
