/*
 * Drives the drag_out command through a CommandBridge against a window manager that records drags
 * and starts none. The fixture puts real files in a temporary folder and installs that manager in
 * the app. Each test then calls the command by name and reads either the recorded drags or the
 * error that comes back.
 */
#include <gtest/gtest.h>

#include "tests/support/command_bridge.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {
using testing_support::CommandBridge;
using testing_support::TempDir;

// A desktop whose drags are only recorded; without `can_drag` it is like browser mode.
class DragWindows : public WindowManager {
 public:
  bool has_window(const std::string&) override { return true; }
  std::optional<bool> is_visible(const std::string&) override { return true; }
  std::optional<bool> is_minimized(const std::string&) override { return false; }
  bool show(const std::string&) override { return true; }
  bool hide(const std::string&) override { return true; }
  bool unminimize(const std::string&) override { return true; }
  bool set_focus(const std::string&) override { return true; }
  bool close(const std::string&) override { return true; }
  void set_webview_visible(const std::string&, bool) override {}
  std::expected<void, std::string> create_window(const WindowConfig&, const std::string&) override {
    return {};
  }
  std::expected<void, std::string> drag_files_out(const std::string& label,
                                                  std::vector<std::string> paths) override {
    // Falls through to the base class, so the message checked below is the one WindowManager
    // itself gives when a shell has no drag support.
    if (!can_drag) return WindowManager::drag_files_out(label, std::move(paths));
    drags.emplace_back(label, std::move(paths));
    return {};
  }
  bool can_drag = true;
  std::vector<std::pair<std::string, std::vector<std::string>>> drags;
};

class DragOut : public ::testing::Test {
 protected:
  DragOut() {
    dir_.write("a.txt", "a");
    dir_.write("sub/b.txt", "b");
    bridge_.app().set_window_manager(&windows_);
  }
  // The app was given a bare pointer to windows_, which is destroyed before bridge_ because it is
  // declared later, so the pointer is cleared first.
  ~DragOut() override { bridge_.app().set_window_manager(nullptr); }
  std::string p(const std::string& rel) const { return (dir_.path() / rel).native(); }
  CommandBridge bridge_;
  TempDir dir_;
  DragWindows windows_;
};

TEST_F(DragOut, KeepsAbsolutePathsThatExistInOrder) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> dragged;  // empty: no drag starts
  };
  // The last case mixes the outcomes: the folder and a.txt stay in request order, while the
  // relative notes.txt and the absent gone.txt drop out.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"a.txt", p("gone.txt"), ""}, {}},
      {{p("sub"), "notes.txt", p("gone.txt"), p("a.txt")}, {p("sub"), p("a.txt")}},
  };
  for (const Case& c : cases) {
    // The fixture is shared by the cases, so an earlier drag would otherwise be counted again.
    windows_.drags.clear();
    // The answer is null both when a drag starts and when nothing is left to drag.
    EXPECT_EQ(bridge_.ok("drag_out", Json{{"paths", c.paths}}, "w-p1"), Json(nullptr));
    if (c.dragged.empty()) {
      EXPECT_TRUE(windows_.drags.empty());
    } else {
      ASSERT_EQ(windows_.drags.size(), 1u);
      EXPECT_EQ(windows_.drags[0].first, "w-p1");
      EXPECT_EQ(windows_.drags[0].second, c.dragged);
    }
  }
}

TEST_F(DragOut, AShellThatCannotDragSaysSo) {
  windows_.can_drag = false;
  EXPECT_EQ(bridge_.error("drag_out", Json{{"paths", {p("a.txt")}}}),
            (Json{{"rudi", "dragOut"},
                  {"message", "files can be dragged out only from the desktop window"},
                  {"detail", nullptr}}));
  // Nothing to drag is no failure, whatever the shell can do.
  EXPECT_EQ(bridge_.ok("drag_out", Json{{"paths", {"rel.txt"}}}), Json(nullptr));
}

}  // namespace
}  // namespace uvo
