// The desktop tests run on a virtual X server (xvfb-run) with a window manager that this
// program starts, since maximizing, minimizing and focus need one.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "shell/desktop/desktop_shell.hpp"
#include "tests/desktop/desktop_env.hpp"

// Last: Xlib defines macros (None, Status ...) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace uvo::desktop_test {
namespace {

// Gives the tests a private world before any of them runs: home and runtime folders under one
// temporary root, a window manager on the X display, then the shell's own display connection.
// Tests take their folders from below this root through fresh_folder, and main removes the whole
// tree after the run. A set-up step that fails ends the program with 2.
std::string g_root;

// A missing property still returns Success, with a count of 0, so the count must be checked too.
bool window_manager_running(Display* display) {
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                  XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  return found;
}

}  // namespace

const std::string& test_root() {
  return g_root;
}

// Runs the default main context on the calling thread, so GTK events and D-Bus calls are handled
// during the wait. The condition is tested before the clock, so it runs at least once even with
// `ms` 0.
bool spin_until(const std::function<bool()>& done, int ms) {
  gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    // Sleeps 2 ms only when no event was dispatched, so a backlog is worked off without pauses.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

std::string fresh_folder(const std::string& name) {
  auto path = std::filesystem::path(g_root) / name;
  // A name used again loses what the earlier use left there.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path.string();
}

}  // namespace uvo::desktop_test

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  using uvo::desktop_test::g_root;

  char pattern[] = "/tmp/uvo-desktop-test-XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  g_root = pattern;
  // Set before GLib is asked for these folders, since it remembers its first answer; spawned
  // programs inherit them.
  for (auto [name, sub] : {std::pair{"HOME", "home"},
                           {"XDG_CONFIG_HOME", "home/.config"},
                           {"XDG_DATA_HOME", "home/.local/share"},
                           {"XDG_CACHE_HOME", "home/.cache"},
                           {"XDG_RUNTIME_DIR", "run"}}) {
    auto dir = g_root + "/" + sub;
    std::filesystem::create_directories(dir);
    setenv(name, dir.c_str(), 1);
  }
  // The XDG rules want the runtime folder open to its owner only, whatever the umask gave.
  chmod((g_root + "/run").c_str(), 0700);

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "the desktop tests need an X server: run them under xvfb-run -a\n");
    return 2;
  }
  GPid wm = 0;
  const char* wm_argv[] = {"openbox", "--sm-disable", nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(
          nullptr, const_cast<char**>(wm_argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, &wm, &error)) {
    std::fprintf(stderr, "cannot start openbox: %s\n", error->message);
    return 2;
  }
  // At most 500 waits of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !uvo::desktop_test::window_manager_running(display); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!uvo::desktop_test::window_manager_running(display)) {
    std::fprintf(stderr, "openbox did not start\n");
    return 2;
  }
  XCloseDisplay(display);

  if (auto opened = uvo::DesktopShell::open_display(); !opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 2;
  }
  int rc = RUN_ALL_TESTS();

  kill(wm, SIGTERM);
  // Possible because the spawn flags left reaping to this program.
  waitpid(wm, nullptr, 0);
  std::filesystem::remove_all(g_root);
  return rc;
}
