// The desktop's tray icon where no StatusNotifierWatcher runs: the GtkStatusIcon. The virtual
// display has no system tray, so nothing embeds it, and no window may hide in it.
#include <gtest/gtest.h>

#include "app/startup/windows.hpp"
#include "app/state/tray.hpp"
#include "app/states.hpp"
#include "app/tray/commands.hpp"
#include "app/tray/icon.hpp"
#include "shell/app.hpp"
#include "tests/desktop/desktop_env.hpp"
#include "tests/support/fake_windows.hpp"

namespace uvo {
namespace {

using testing_support::FakeWindows;

TEST(DesktopTray, AStatusIconThatNoTrayEmbedsHidesNoWindow) {
  ASSERT_FALSE(StatusNotifier::watcher_present()) << "this test needs a session without a tray watcher";
  AppConfig config;
  config.default_icon = WindowIcon{16, 16, std::string(16 * 16 * 4, '\x40')};
  App app(std::move(config));
  register_states(app.states());
  FakeWindows windows;
  windows.windows = {{"main", {true, false}}};
  app.set_window_manager(&windows);
  set_tray_factory(&desktop_tray_icon);

  ASSERT_TRUE(configure_tray(app, {true, true, "off", false, false, false, {"Open", "On", "Off", "Exit", "Tip"}}));
  Tray& tray = app.state<Tray>();
  ASSERT_TRUE(tray.icon);
  // Time for a tray, were there one, to embed the icon.
  desktop_test::spin_until([] { return false; }, 500);
  EXPECT_FALSE(tray.icon->shown());

  windows.calls.clear();
  EXPECT_FALSE(tray_hide(app, "main"));  // close to tray: the window closes instead
  windows.windows["main"].minimized = true;
  on_window_event(app, {"main", WindowEventKind::Resized});  // minimize to tray: stays in the task bar
  EXPECT_TRUE(windows.calls.empty());

  tray.icon.reset();
  set_tray_factory(nullptr);
  app.set_window_manager(nullptr);
}

}  // namespace
}  // namespace uvo
