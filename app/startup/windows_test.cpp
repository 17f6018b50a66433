#include "app/startup/windows.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/startup/setup.hpp"
#include "app/state/clis.hpp"
#include "app/state/focus.hpp"
#include "app/state/servers.hpp"
#include "app/state/tray.hpp"
#include "app/states.hpp"
#include "core/fs/app_folders.hpp"
#include "tests/support/app_folders.hpp"
#include "tests/support/fake_windows.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

using testing_support::FakeWindows;

// A tray icon that a tray shows or not.
struct StubIcon : TrayIconHandle {
  bool on;
  explicit StubIcon(bool shown) : on(shown) {}
  void set_tooltip(const std::string&) override {}
  void set_label(const std::string&, const std::string&) override {}
  void set_image(const WindowIcon&) override {}
  bool shown() const override { return on; }
};

class WindowEvents : public ::testing::Test {
 protected:
  WindowEvents() : app_(AppConfig{}) { register_states(app_.states()); }
  void SetUp() override { app_.set_window_manager(&windows_); }
  void TearDown() override { app_.set_window_manager(nullptr); }
  void resize(const std::string& label) {
    on_window_event(app_, {label, WindowEventKind::Resized});
  }
  // `icon`: the icon exists; `shown`: a tray shows it.
  void tray(bool to_tray, bool icon, const char* power, bool mcp, bool shown = true) {
    Tray& t = app_.state<Tray>();
    t.minimize_to_tray = to_tray;
    t.icon_shown = icon;
    t.icon = icon ? std::make_unique<StubIcon>(shown) : nullptr;
    t.power = power;
    t.mcp_running = mcp;
  }
  App app_;
  FakeWindows windows_;
};

TEST_F(WindowEvents, FocusIsTheLastGainedWhileItExists) {
  windows_.windows = {{"main", {}}, {"w-1", {}}};
  EXPECT_EQ(focused_window_label(app_), "main");
  on_window_event(app_, {"w-1", WindowEventKind::FocusGained});
  EXPECT_EQ(focused_window_label(app_), "w-1");
  on_window_event(app_, {"main", WindowEventKind::FocusGained});
  on_window_event(app_, {"main", WindowEventKind::FocusLost});
  EXPECT_EQ(app_.state<Focus>().label, "main");
  on_window_event(app_, {"w-1", WindowEventKind::FocusGained});
  windows_.windows.erase("w-1");
  EXPECT_EQ(focused_window_label(app_), "main");

  // A later start goes to the focused window and brings it forward.
  windows_.windows["w-2"] = {};
  on_window_event(app_, {"w-2", WindowEventKind::FocusGained});
  on_second_instance(app_, {{"uvo-rudi", "x.ts"}, "/p"});
  EXPECT_EQ(windows_.calls, (Calls{"unminimize w-2", "show w-2", "focus w-2"}));
}

TEST_F(WindowEvents, MinimizingFollowsTheTrayAndPowerOptions) {
  struct Case {
    bool to_tray, icon;
    const char* power;
    bool mcp, minimized;
    Calls want;
    bool shown = true;
  };
  const Case cases[] = {
      {true, true, "on", false, true, {"hide w", "webview w off"}},
      {true, true, "auto", true, true, {"hide w"}},  // hidden, the page kept awake for MCP
      {true, false, "off", false, true, {}},         // no icon: stays in the task bar
      {true, true, "on", false, true, {"webview w off"}, false},  // no tray shows it: the same
      {false, false, "on", false, true, {"webview w off"}},
      {false, false, "auto", true, true, {}},  // the MCP server needs the page awake
      {false, false, "auto", false, true, {"webview w off"}},
      {false, false, "off", false, true, {}},
      {true, true, "on", false, false, {"webview w on"}},  // restored or resized: awake again
  };
  for (const auto& c : cases) {
    windows_.windows = {{"w", {true, c.minimized}}};
    windows_.calls.clear();
    tray(c.to_tray, c.icon, c.power, c.mcp, c.shown);
    uint64_t seen = window_change_signal().generation();
    resize("w");
    EXPECT_EQ(windows_.calls, c.want) << c.power << " minimized " << c.minimized;
    EXPECT_GT(window_change_signal().generation(), seen);
  }
  windows_.calls.clear();
  uint64_t seen = window_change_signal().generation();
  resize("gone");  // waiters are woken even for a window that is not there
  EXPECT_GT(window_change_signal().generation(), seen);
  EXPECT_TRUE(windows_.calls.empty());
}

TEST_F(WindowEvents, HidingToTheTrayNeedsAnIcon) {
  windows_.windows = {{"w", {true, false}}};
  tray(false, false, "on", false);
  EXPECT_FALSE(tray_hide(app_, "w"));  // the close flow then closes the window
  EXPECT_TRUE(windows_.calls.empty());
  tray(false, true, "on", false, false);
  EXPECT_FALSE(tray_hide(app_, "w"));  // an icon no tray shows could not bring it back
  EXPECT_TRUE(windows_.calls.empty());
  tray(false, true, "on", false);
  EXPECT_FALSE(tray_hide(app_, "gone"));
  EXPECT_TRUE(tray_hide(app_, "w"));
  EXPECT_EQ(windows_.calls, (Calls{"hide w", "webview w off"}));
}

TEST_F(WindowEvents, DestroyedWindowsAndTheQuitItem) {
  static std::vector<std::string> closed;
  add_window_closed_hook([](App&, const std::string& label) { closed.push_back(label); });
  on_window_event(app_, {"w-3", WindowEventKind::Destroyed});
  EXPECT_EQ(closed, std::vector<std::string>{"w-3"});

  windows_.windows = {{"main", {}}};
  on_menu_event(app_, "tray-show");
  EXPECT_TRUE(windows_.calls.empty());
  on_menu_event(app_, "quit");
  EXPECT_EQ(windows_.calls, Calls{"close main"});
}

TEST_F(WindowEvents, ExitStopsServersThenKillsTools) {
  auto start = [] {
    ProcessCommand c;
    c.program = "/bin/sh";
    c.args = {"-c", "sleep 300"};
    c.stdin_mode = Stdio::Pipe;
    auto child = spawn_in_job(c);
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  auto process = std::make_shared<ServerProcess>();
  process->child = start();
  int server_input = process->child.take_stdin();
  auto server = std::make_shared<RunningServer>(process, server_input);
  auto tool = std::make_shared<AgentTool>();
  tool->child = start();
  pid_t tool_pid = tool->child.pid();
  app_.state<Servers>().servers["php"] = server;
  app_.state<Clis>().tools["codex-1"] = tool;

  on_run_event(app_, RunEvent::Exit);
  EXPECT_TRUE(app_.state<Servers>().servers.empty());
  EXPECT_TRUE(app_.state<Clis>().tools.empty());
  ASSERT_TRUE(process->child.try_wait());  // waited for
  EXPECT_EQ(process->child.try_wait()->signal, SIGKILL);
  auto tool_end = tool->child.wait();  // killed, reaped later by its record
  ASSERT_TRUE(tool_end);
  EXPECT_EQ(tool_end->signal, SIGKILL);
  EXPECT_GT(tool_pid, 0);
  on_run_event(app_, RunEvent::Exit);  // nothing left: nothing happens
}

TEST(Setup, HandsOutTheFoldersOnce) {
  const fs::path& data = testing_support::app_data_for_tests();
  EXPECT_EQ(data.parent_path().parent_path(), "/tmp");
  EXPECT_EQ(app_folder(AppFolder::Session), data / "Session");
  EXPECT_EQ(app_folder(AppFolder::LargeSessions), data / "Session" / "large");
  EXPECT_EQ(app_folder(AppFolder::LineIndexCache), data / "Cache" / "LineIndex");
  EXPECT_EQ(app_folder(AppFolder::History), data / "History");
  // Nothing is created here (the line-index cache fills its folder once files are opened).
  EXPECT_FALSE(fs::exists(data / "Session"));
  EXPECT_FALSE(fs::exists(data / "History"));
  EXPECT_FALSE(store_app_folder(AppFolder::History, "/elsewhere"));
  EXPECT_EQ(app_folder(AppFolder::History), data / "History");
}

}  // namespace
}  // namespace uvo

namespace uvo {
namespace {

// The start-up check and the sync thread use the App: at the end they are stopped and waited
// for, so none of them touches the App after it is gone. In a fresh process, whose set-up threads
// are its own.
TEST(SetUp, ItsThreadsEndBeforeTheAppGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing_support::app_data_for_tests();
        bool stopped = false;
        {
          App app(AppConfig{});
          register_states(app.states());
          if (!setup_application(app)) std::_Exit(2);
          stopped = stop_background_threads(app);
        }
        std::_Exit(stopped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace uvo
