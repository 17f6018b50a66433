/*
 * Exercises saving and reading against a real file in a temporary folder made for each test. The
 * tests save states or write raw text, then check what read_window_states returns, or check the
 * error that a save reports.
 */
#include "shell/desktop/window_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/file_io.hpp"

namespace uvo {
namespace {

class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/uvo-window-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // SetUp does not create the "config" folder, so a first save has to make it, and a test can
    // put something else in its place.
    file_ = dir_ / "config" / kWindowStateFile;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  std::filesystem::path dir_, file_;
};

TEST_F(WindowStateFile, SavedStatesReadBackAndOtherWindowsAreKept) {
  WindowState main{1400, 900, 12, 34, true, false, false};
  WindowState other{900, 600, std::nullopt, std::nullopt, false, true, true};
  ASSERT_TRUE(save_window_states(file_, {{"main", main}, {"w-1", other}}));
  // A later save of one window keeps the entries of the others.
  main.width = 1500;
  // Passes only "main", so "w-1" can be in the result below only if the save merged with the
  // file's content.
  ASSERT_TRUE(save_window_states(file_, {{"main", main}}));

  WindowStates states = read_window_states(file_);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["main"].width, 1500);
  EXPECT_EQ(states["main"].height, 900);
  EXPECT_EQ(states["main"].x, 12);
  EXPECT_EQ(states["main"].y, 34);
  EXPECT_TRUE(states["main"].maximized);
  EXPECT_FALSE(states["main"].fullscreen);
  EXPECT_FALSE(states["w-1"].x.has_value());
  EXPECT_TRUE(states["w-1"].decorations);
  EXPECT_TRUE(states["w-1"].fullscreen);

  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Visibility is never part of the file.
  EXPECT_EQ(read_regular_file(file_)->find("visible"), std::string::npos);
}

TEST_F(WindowStateFile, MissingOrDamagedFilesAndEntriesReadAsNone) {
  EXPECT_TRUE(read_window_states(file_).empty());
  // The damage moves inward: no text, no JSON, JSON that is no object, an entry that is no object,
  // then a width that is zero, of the wrong type or beyond the accepted range.
  const char* damaged[] = {"",
                           "not json",
                           "[1,2]",
                           R"({"main": 5})",
                           R"({"main": {"width": 0, "height": 600}})",
                           R"({"main": {"width": "wide", "height": 600}})",
                           R"({"main": {"width": 99999999, "height": 600}})"};
  for (const char* text : damaged) {
    write(text);
    EXPECT_TRUE(read_window_states(file_).empty()) << text;
  }
  // A damaged entry does not spoil the others; half a position is no position.
  write(R"({"bad": 1, "main": {"width": 1000, "height": 700, "x": 5}})");
  WindowStates states = read_window_states(file_);
  // "bad" is dropped because its value is a number, while "main" is kept with its size alone.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states["main"].width, 1000);
  EXPECT_FALSE(states["main"].x.has_value());
}

TEST_F(WindowStateFile, AFailedSaveIsReported) {
  // The folder's place is taken by a file, so nothing can be written there.
  std::ofstream(dir_ / "config") << "x";
  // create_directories fails on the file named "config", so the error comes from the branch that
  // adds the "os error" number, before any write is tried.
  auto saved = save_window_states(file_, {{"main", WindowState{1000, 700}}});
  ASSERT_FALSE(saved);
  EXPECT_STREQ(saved.error().rudi, "io");
  EXPECT_NE(saved.error().message.find("os error"), std::string::npos) << saved.error().message;
}

}  // namespace
}  // namespace uvo
