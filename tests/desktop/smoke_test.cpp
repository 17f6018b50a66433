// The real program on the virtual display: its window "main" loads the page from uvo://localhost/,
// the page calls the back end over the scheme and shows the window, and the window is not blank,
// neither in the web view's snapshot nor on the X server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/credentials.hpp"
#include "tests/desktop/desktop_env.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/private_keyring.hpp"
#include "tests/support/temp_dir.hpp"

// Last: Xlib defines macros (None, Status ...) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace uvo {
namespace {

struct Child {
  GPid pid = 0;
  int out = -1;
  std::string pending;
  std::vector<std::string> lines;

  ~Child() { stop(); }

  // Reads what the child printed within `ms` (at most one read) into `lines` and `pending`;
  // false once the pipe is done or nothing came.
  bool read_some(int ms) {
    if (out < 0) return false;
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) {
      close(out);
      out = -1;
      return false;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      lines.push_back(pending.substr(0, nl));
    return true;
  }

  // Reads output lines until one begins with `prefix` (or, with `anywhere`, holds it) or `ms`
  // pass.
  bool wait_for(const std::string& prefix, int ms, bool anywhere = false) {
    auto matches = [&](const std::string& line) {
      return anywhere ? line.find(prefix) != std::string::npos : line.starts_with(prefix);
    };
    size_t seen = 0;
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    for (;;) {
      for (; seen < lines.size(); ++seen)
        if (matches(lines[seen])) return true;
      gint64 left = (end - g_get_monotonic_time()) / 1000;
      if (out < 0 || left <= 0) return false;
      read_some(static_cast<int>(left));
    }
  }

  std::string output() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all + pending;
  }

  int stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = 0;
    // What the end itself printed, for a failure's message: read until the pipe is done or quiet
    // (the engine's own processes may hold it open a moment longer).
    while (read_some(500)) {
    }
    if (out >= 0) close(out);
    out = -1;
    return status;
  }
};

// The top-level window of process `pid` whose title begins with `name`.
Window find_window(Display* display, Window w, const std::string& name, GPid pid) {
  char* title = nullptr;
  if (XFetchName(display, w, &title) && title) {
    bool same = std::string_view(title).starts_with(name);
    XFree(title);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (same &&
        XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        count == 1) {
      same = *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    } else {
      same = false;
    }
    if (data) XFree(data);
    if (same) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(display, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i)
      found = find_window(display, children[i], name, pid);
    if (children) XFree(children);
  }
  return found;
}

// The mapped window of process `pid` at the configured size, whatever its title.
Window shown_window(Display* display, Window w, GPid pid) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool ours = XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), 0, 1,
                                 False, XA_CARDINAL, &type, &format, &count, &after,
                                 &data) == Success &&
              count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
  if (data) XFree(data);
  XWindowAttributes attributes{};
  if (ours && XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable &&
      attributes.width == 1280 && attributes.height == 800)
    return w;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(display, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = shown_window(display, children[i], pid);
    if (children) XFree(children);
  }
  return found;
}

// Not blank: more than one colour, and a fair share of pixels unlike the most common one.
bool not_blank(GdkPixbuf* pixbuf) {
  if (!pixbuf) return false;
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::map<uint32_t, size_t> counts;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      counts[(uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]]++;
    }
  size_t most = 0;
  for (auto& [color, n] : counts) most = std::max(most, n);
  size_t total = static_cast<size_t>(width) * height;
  return counts.size() > 1 && total - most > total / 1000;
}

// Not blank, for raw RGB bytes as pixels_of gives them: more than one byte value.
bool not_blank_bytes(const std::string& bytes) {
  return !bytes.empty() && bytes.find_first_not_of(bytes[0]) != std::string::npos;
}

TEST(DesktopSmoke, TheWindowLoadsThePageCallsTheBackEndAndShowsItself) {
  std::string home = desktop_test::fresh_folder("smoke-home");
  std::string probe = desktop_test::fresh_folder("smoke-probe");
  std::string run = desktop_test::fresh_folder("smoke-run");
  chmod(run.c_str(), 0700);

  char** env = g_get_environ();
  for (auto [name, value] : {std::pair{"HOME", home},
                             {"XDG_CONFIG_HOME", home + "/.config"},
                             {"XDG_DATA_HOME", home + "/.local/share"},
                             {"XDG_CACHE_HOME", home + "/.cache"},
                             {"XDG_RUNTIME_DIR", run},
                             {"UVO_DESKTOP_PROBE", probe}})
    env = g_environ_setenv(env, name, value.c_str(), TRUE);
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");

  std::string program = std::string(UVO_BINARY_DIR) + "/uvo-rudi";
  const char* argv[] = {program.c_str(), nullptr};
  Child child;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), env,
                                       G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child.pid,
                                       nullptr, &child.out, nullptr, &error))
      << error->message;
  g_strfreev(env);

  ASSERT_TRUE(child.wait_for("uvo-desktop: snapshot main", 60000)) << child.output();
  // The probe's own look at the window's pixels on the X server, after GTK painted it.
  EXPECT_TRUE(child.wait_for("uvo-desktop: drawn main", 30000)) << child.output();
  // The core's version is asked for once start-up is done, which may follow the showing.
  EXPECT_TRUE(child.wait_for("uvo-desktop: ipc core_version 200", 30000)) << child.output();
  std::string output = child.output();
  for (const char* expected :
       {"uvo-desktop: loaded uvo://localhost/\n", "uvo-desktop: ipc core_version 200\n",
        "uvo-desktop: shown main\n", "uvo-desktop: snapshot main "})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;

  // The X server's view: the window is mapped at its configured size, with its minimum size.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = find_window(display, DefaultRootWindow(display), "Uvo Rudi", child.pid);
  ASSERT_NE(window, 0u) << "no window named Uvo Rudi";
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attributes));
  EXPECT_EQ(attributes.map_state, IsViewable);
  EXPECT_EQ(attributes.width, 1280);
  EXPECT_EQ(attributes.height, 800);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 800);
  EXPECT_EQ(hints.min_height, 500);
  int x = 0, y = 0;
  Window ignored;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &ignored);
  XCloseDisplay(display);

  // The X server may show the page a moment after the web view has drawn it.
  GdkPixbuf* screen = nullptr;
  bool painted = desktop_test::spin_until(
      [&] {
        if (screen) g_object_unref(screen);
        screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1280, 800);
        return not_blank(screen);
      },
      60000);
  if (screen && !painted)
    gdk_pixbuf_save(screen, (probe + "/screen.png").c_str(), "png", nullptr, nullptr);
  EXPECT_TRUE(painted) << "the window on the X server is blank: " << probe << "/screen.png";
  if (screen) g_object_unref(screen);
  GdkPixbuf* snapshot = gdk_pixbuf_new_from_file((probe + "/main.png").c_str(), nullptr);
  EXPECT_TRUE(not_blank(snapshot)) << "the web view's snapshot is blank";
  if (snapshot) {
    EXPECT_EQ(gdk_pixbuf_get_width(snapshot), 1280);
    g_object_unref(snapshot);
  }

  // SIGTERM is an orderly end: the pages write what they hold, and the program exits with 0.
  int status = child.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A region of a screenshot, as its own picture.
GdkPixbuf* region(GdkPixbuf* shot, int x, int y, int width, int height) {
  return gdk_pixbuf_new_subpixbuf(shot, x, y, width, height);
}

// The program on the folders and files of `args`, with HOME and the XDG folders in `home`; its
// output and the page's console (which reaches the web view's standard error) come on one pipe.
void start_with_console(Child& child, const std::string& home, const std::vector<std::string>& args) {
  std::string probe = desktop_test::fresh_folder("console-probe");
  std::string run = desktop_test::fresh_folder("console-run");
  chmod(run.c_str(), 0700);
  char** env = g_get_environ();
  for (auto [name, value] : {std::pair{"HOME", home},
                             {"XDG_CONFIG_HOME", home + "/.config"},
                             {"XDG_DATA_HOME", home + "/.local/share"},
                             {"XDG_CACHE_HOME", home + "/.cache"},
                             {"XDG_RUNTIME_DIR", run},
                             {"UVO_DESKTOP_PROBE", probe}})
    env = g_environ_setenv(env, name, value.c_str(), TRUE);
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
  std::string program = std::string(UVO_BINARY_DIR) + "/uvo-rudi";
  std::vector<const char*> argv{program.c_str()};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  GError* error = nullptr;
  bool spawned = g_spawn_async_with_fds(nullptr, const_cast<char**>(argv.data()), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                        nullptr, nullptr, &child.pid, -1, out[1], out[1], &error);
  close(out[1]);
  g_strfreev(env);
  ASSERT_TRUE(spawned) << error->message;
  child.out = out[0];
}

TEST(DesktopSmoke, AFolderAndAFileGivenAtStartShowTheTreeATabAndTheEditor) {
  std::string home = desktop_test::fresh_folder("workbench-home");
  std::string project = desktop_test::fresh_folder("workbench-project");
  std::filesystem::create_directories(project + "/src");
  for (auto [name, text] : {std::pair{"/README.md", "# Fixture\n\nA small project.\n"},
                            {"/src/main.js", "export function answer() {\n  return 42;\n}\n"},
                            {"/src/util.js", "export const twice = (n) => n * 2;\n"}}) {
    FILE* f = std::fopen((project + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }

  std::string file = project + "/src/main.js";
  Child child;
  start_with_console(child, home, {project, file});
  ASSERT_TRUE(child.wait_for("uvo-desktop: shown main", 60000)) << child.output();
  // The page's own line once its start-up, the opened paths included, is done.
  ASSERT_TRUE(child.wait_for("CONSOLE INFO uvo: ready", 30000, true)) << child.output();
  std::string output = child.output();
  for (const char* expected : {"uvo-desktop: ipc tree_list 200\n", "uvo-desktop: ipc text_open 200\n"})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = shown_window(display, DefaultRootWindow(display), child.pid);
  ASSERT_NE(window, 0u) << "no window of the program is shown";
  int x = 0, y = 0;
  Window ignored;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &ignored);
  XCloseDisplay(display);

  // Under the title bar: the tree (left), the tab bar and the editor (right) each draw something
  // of their own, and the status bar runs along the bottom.
  std::string artifacts = std::string(UVO_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(artifacts);
  auto shot_until = [&](const std::vector<std::array<int, 4>>& areas, const std::string& name) {
    GdkPixbuf* screen = nullptr;
    bool drawn = desktop_test::spin_until(
        [&] {
          if (screen) g_object_unref(screen);
          screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1280, 800);
          if (!screen) return false;
          bool all = true;
          for (const auto& [ax, ay, aw, ah] : areas) {
            GdkPixbuf* part = region(screen, ax, ay, aw, ah);
            all = all && not_blank(part);
            g_object_unref(part);
          }
          return all;
        },
        60000);
    if (screen) {
      gdk_pixbuf_save(screen, (artifacts + "/" + name).c_str(), "png", nullptr, nullptr);
      g_object_unref(screen);
    }
    return drawn;
  };
  EXPECT_TRUE(shot_until({{0, 0, 1280, 40}, {40, 80, 300, 300}, {345, 41, 600, 36},
                          {345, 90, 600, 200}, {0, 774, 1280, 26}},
                         "workbench-window.png"))
      << "title bar, tree, tabs, editor or status bar blank: " << artifacts
      << "/workbench-window.png";

  // The main menu opens under its button at the title bar's left end: that corner changes.
  auto corner = [&] {
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + 8, y + 44, 230, 250);
    if (!screen) return std::string();
    std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(screen)),
                      gdk_pixbuf_get_byte_length(screen));
    g_object_unref(screen);
    return bytes;
  };
  std::string before = corner();
  Display* pointer = XOpenDisplay(nullptr);
  ASSERT_NE(pointer, nullptr);
  XTestFakeMotionEvent(pointer, -1, x + 22, y + 20, CurrentTime);
  XTestFakeButtonEvent(pointer, 1, True, CurrentTime);
  XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
  XFlush(pointer);
  XCloseDisplay(pointer);
  bool opened = desktop_test::spin_until([&] { return corner() != before; }, 60000);
  shot_until({{8, 44, 230, 250}}, "workbench-menu.png");
  EXPECT_TRUE(opened) << "the main menu did not open: " << artifacts << "/workbench-menu.png";
  // Ended from outside, the window's page first writes its session: the project and its tab.
  int status = child.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string kept = home + "/.config/com.quenlow.uvorudi/Session/session.json";
  ASSERT_TRUE(std::filesystem::exists(kept)) << "no session written";
  std::string session = testing_support::read_file(kept);
  EXPECT_NE(session.find(project + "/src/main.js"), std::string::npos) << session;
}

// Presses and releases the key of `keysym` on the X server, with Control held when `control`.
void press(Display* display, KeySym keysym, bool control = false) {
  KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  KeyCode key = XKeysymToKeycode(display, keysym);
  if (control) XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
  XFlush(display);
}

// The screen's pixels of the program's shown window in the rectangle (x, y, width, height) of it.
std::string pixels_of(pid_t pid, int x, int y, int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return {};
  Window window = shown_window(display, DefaultRootWindow(display), pid);
  int left = 0, top = 0;
  Window ignored;
  if (window) XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &left, &top, &ignored);
  XCloseDisplay(display);
  if (!window) return {};
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), left + x, top + y, width, height);
  if (!shot) return {};
  std::string bytes(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)), gdk_pixbuf_get_byte_length(shot));
  g_object_unref(shot);
  return bytes;
}

// Where two pictures of pixels_of (width wide, three bytes a pixel, rows padded to four bytes)
// differ, as "x0,y0 to x1,y1 (n pixels)" within them, or "nowhere": a failure's message then
// tells a small mark from the whole region drawn again or moved.
std::string change_between(const std::string& a, const std::string& b, int width) {
  if (a.size() != b.size()) return "pictures of different sizes";
  const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  int x0 = width, y0 = -1, x1 = -1, y1 = -1, count = 0;
  for (int y = 0; static_cast<size_t>(y) * stride < a.size(); ++y)
    for (int x = 0; x < width; ++x) {
      const size_t at = y * stride + x * 3;
      if (at + 3 > a.size() || a.compare(at, 3, b, at, 3) == 0) continue;
      ++count;
      x0 = std::min(x0, x), x1 = std::max(x1, x);
      if (y0 < 0) y0 = y;
      y1 = y;
    }
  if (count == 0) return "nowhere";
  return std::to_string(x0) + "," + std::to_string(y0) + " to " + std::to_string(x1) + "," + std::to_string(y1) + " (" +
         std::to_string(count) + " pixels)";
}

// Clicks at (x, y) of the program's shown window.
bool click_in_window(pid_t pid, int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Window window = shown_window(display, DefaultRootWindow(display), pid);
  int left = 0, top = 0;
  Window ignored;
  if (window) {
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &left, &top, &ignored);
    XTestFakeMotionEvent(display, -1, left + x, top + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

// Ended from outside (a logout's SIGTERM) a moment after a key, the window's page first writes
// the text it holds: typed into a file and not saved, it is in the editor after the next start,
// sooner than the page's own session save would have come and without the file being written.
TEST(DesktopSmoke, TextTypedJustBeforeSigtermIsInTheEditorAfterTheRestart) {
  std::string home = desktop_test::fresh_folder("ending-home");
  std::string project = desktop_test::fresh_folder("ending-project");
  std::string file = project + "/notes.txt";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("one\n", f);
    std::fclose(f);
  }
  // The editor's area under the tab bar, and the tab bar, whose tab marks the unsaved change.
  constexpr int kEditorX = 600, kEditorY = 160;
  const std::array<int, 4> tabs{345, 41, 600, 36};
  // What the ended run printed and where its tab bar changed, for a failure after the restart.
  std::string ended_output, tab_change;
  {
    Child child;
    start_with_console(child, home, {project, file});
    ASSERT_TRUE(child.wait_for("uvo-desktop: shown main", 60000)) << child.output();
    ASSERT_TRUE(child.wait_for("CONSOLE INFO uvo: ready", 30000, true)) << child.output();
    // The clean picture is of the tab as drawn: on a loaded machine the first frame after the
    // window showed, which draws the file's tab, can come after "ready", and a tab appearing
    // after the picture was taken passed for the change the key makes.
    ASSERT_TRUE(child.wait_for("CONSOLE INFO uvo: painted", 30000, true)) << child.output();
    ASSERT_TRUE(desktop_test::spin_until([&] { return not_blank_bytes(pixels_of(child.pid, tabs[0], tabs[1], tabs[2], tabs[3])); }, 30000));
    std::string clean = pixels_of(child.pid, tabs[0], tabs[1], tabs[2], tabs[3]);
    ASSERT_TRUE(click_in_window(child.pid, kEditorX, kEditorY));
    Display* keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    press(keyboard, XK_End, true);
    // One key: the engine hands a window's keys to its page one at a time, each after the last
    // was handled, so on a loaded machine a later key can still be on its way when the end
    // comes, and only the key the tab shows is known to have reached the page.
    press(keyboard, XK_z);
    XCloseDisplay(keyboard);
    // The tab shows the change: the page has it. The end comes at once, before a session save.
    std::string changed;
    ASSERT_TRUE(desktop_test::spin_until(
        [&] { return (changed = pixels_of(child.pid, tabs[0], tabs[1], tabs[2], tabs[3])) != clean; }, 30000))
        << "the typed keys did not reach the editor";
    int status = child.stop();
    ended_output = child.output();
    tab_change = change_between(clean, changed, tabs[2]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ended_output;
  }
  EXPECT_EQ(testing_support::read_file(file), "one\n") << "the file itself is not written";

  // Started again without arguments, the window restores its session: the editor holds the kept
  // text, which a save writes to the file for the test to read. A save reads no selection, so a
  // click's caret that the engine hands the editor after the keys typed behind it cannot cut it
  // short, as it did a select-all and copy on a loaded machine.
  Child again;
  start_with_console(again, home, {});
  ASSERT_TRUE(again.wait_for("uvo-desktop: shown main", 60000)) << again.output();
  ASSERT_TRUE(again.wait_for("CONSOLE INFO uvo: ready", 30000, true)) << again.output();
  std::string saved;
  bool found = desktop_test::spin_until(
      [&] {
        // The click gives the window and its editor the keyboard, should the first be lost.
        if (!click_in_window(again.pid, kEditorX, kEditorY)) return false;
        Display* keyboard = XOpenDisplay(nullptr);
        if (!keyboard) return false;
        press(keyboard, XK_s, true);
        XCloseDisplay(keyboard);
        // Saved once the file holds the text; a save still on its way is pressed for again.
        desktop_test::spin_until([&] { return (saved = testing_support::read_file(file)) == "one\nz"; }, 2000);
        return saved == "one\nz";
      },
      60000);
  // The ended run's bridge log tells a key that never reached the editor (the page had nothing
  // unsaved to write) from kept text lost after it was written.
  const bool kept_written = ended_output.find("uvo-desktop: ipc buffer_snapshot 200") != std::string::npos;
  EXPECT_TRUE(found) << "the editor after the restart saved: " << saved << "\n"
                     << (kept_written ? "the ended run wrote the kept text\n"
                                      : "the ended run wrote no kept text: the page held no unsaved change at the end\n")
                     << "the tab bar changed at " << tab_change << " of its " << tabs[2] << "x" << tabs[3] << "\n"
                     << again.output() << "\nthe run that ended:\n" << ended_output;
  again.stop();
}

// The interface's language follows the environment as the C library reads it for messages, not
// the engine's own idea (which names LC_CTYPE's locale, "C" for C.UTF-8, and skips LANGUAGE): the
// settings file written at first start is in that language. Under the C locale LANGUAGE does not
// count and no language is chosen: English. Portuguese for another language, installed or not.
TEST(DesktopSmoke, TheInterfaceSpeaksTheLanguageOfTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string header;
  };
  const std::string english = "// Your settings: only what differs from the defaults. Save to apply.\n";
  const std::string portuguese = "// Suas configurações: só o que difere do padrão. Salve para aplicar.\n";
  const Case cases[] = {
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "pt_BR:pt"}}, english},
      {{{"LANG", "pt_BR.UTF-8"}}, portuguese},
  };
  for (const Case& c : cases) {
    std::string home = desktop_test::fresh_folder("language-home");
    std::string probe = desktop_test::fresh_folder("language-probe");
    std::string run = desktop_test::fresh_folder("language-run");
    chmod(run.c_str(), 0700);
    char** env = g_get_environ();
    for (const char* name : {"WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
      env = g_environ_unsetenv(env, name);
    for (auto [name, value] : {std::pair{"HOME", home},
                               {"XDG_CONFIG_HOME", home + "/.config"},
                               {"XDG_DATA_HOME", home + "/.local/share"},
                               {"XDG_CACHE_HOME", home + "/.cache"},
                               {"XDG_RUNTIME_DIR", run},
                               {"UVO_DESKTOP_PROBE", probe}})
      env = g_environ_setenv(env, name, value.c_str(), TRUE);
    std::string shown;
    for (const auto& [name, value] : c.env) {
      env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
      shown += name + "=" + value + " ";
    }
    std::string program = std::string(UVO_BINARY_DIR) + "/uvo-rudi";
    const char* argv[] = {program.c_str(), nullptr};
    Child child;
    GError* error = nullptr;
    bool spawned = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                            nullptr, &child.pid, nullptr, &child.out, nullptr, &error);
    g_strfreev(env);
    ASSERT_TRUE(spawned) << error->message;
    ASSERT_TRUE(child.wait_for("uvo-desktop: shown main", 60000)) << shown << child.output();
    std::string settings = home + "/.config/com.quenlow.uvorudi/settings.json";
    std::string header;
    desktop_test::spin_until(
        [&] {
          FILE* f = std::fopen(settings.c_str(), "r");
          if (!f) return false;
          char line[256] = {};
          header = std::fgets(line, sizeof line, f) ? line : "";
          std::fclose(f);
          return !header.empty();
        },
        30000);
    EXPECT_EQ(header, c.header) << shown;
    child.stop();
  }
}

// A dbus-daemon of the test, and on it a tray watcher written here that notes who registers.
struct TrayWatcher {
  GPid daemon = 0;
  std::string address;
  GDBusConnection* bus = nullptr;
  std::vector<std::string> registered;

  // `bare`: a bus that starts no services (no keyring whose prompt would hold up the program).
  explicit TrayWatcher(const std::string& folder, bool bare = false) {
    std::string socket = folder + "/bus";
    address = "unix:path=" + socket;
    std::string listen = "--address=" + address;
    std::string config = "--config-file=" + folder + "/bus.conf";
    if (FILE* f = bare ? std::fopen((folder + "/bus.conf").c_str(), "w") : nullptr) {
      std::fputs("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><policy context='default'>"
                 "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/><allow own='*'/>"
                 "</policy></busconfig>",
                 f);
      std::fclose(f);
    }
    const char* argv[] = {"/usr/bin/dbus-daemon", bare ? config.c_str() : "--session", "--nofork", listen.c_str(), nullptr};
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &daemon, nullptr))
      return;
    // The socket file appears when the daemon binds it, a moment before it listens: a busy machine
    // can refuse the first connection, so it is tried again.
    desktop_test::spin_until(
        [&] {
          if (!std::filesystem::exists(socket)) return false;
          bus = g_dbus_connection_new_for_address_sync(
              address.c_str(),
              GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
              nullptr, nullptr, nullptr);
          return bus != nullptr;
        },
        30000);
    if (!bus) return;
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer user) {
          const gchar* service = nullptr;
          g_variant_get(args, "(&s)", &service);
          // A bare object path names the item on the caller's own connection.
          static_cast<TrayWatcher*>(user)->registered.push_back(service[0] == '/' ? sender : service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
  }
  ~TrayWatcher() {
    if (bus) g_object_unref(bus);
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
  }

  // The item's menu layout as text, from a tray host's call.
  std::string menu_of(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
    if (!reply) return {};
    gchar* text = g_variant_print(reply, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(reply);
    return out;
  }
};

// The program started with HOME and the XDG folders in `home` and the test's session bus (the
// inherited one when `bus` is empty); its output lines are read from `child`.
void start_program(Child& child, const std::string& home, const std::string& bus = "") {
  std::string run = desktop_test::fresh_folder("tray-run");
  chmod(run.c_str(), 0700);
  // With a probe folder the shell reports each command's answer, so the test sees tray_configure.
  std::string probe = desktop_test::fresh_folder("tray-probe");
  char** env = g_get_environ();
  for (auto [name, value] : {std::pair{"HOME", home},
                             {"XDG_CONFIG_HOME", home + "/.config"},
                             {"XDG_DATA_HOME", home + "/.local/share"},
                             {"XDG_CACHE_HOME", home + "/.cache"},
                             {"XDG_RUNTIME_DIR", run},
                             {"UVO_DESKTOP_PROBE", probe}})
    env = g_environ_setenv(env, name, value.c_str(), TRUE);
  if (!bus.empty()) env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", bus.c_str(), TRUE);
  env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
  std::string program = std::string(UVO_BINARY_DIR) + "/uvo-rudi";
  const char* argv[] = {program.c_str(), nullptr};
  GError* error = nullptr;
  bool spawned = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                          nullptr, &child.pid, nullptr, &child.out, nullptr, &error);
  g_strfreev(env);
  ASSERT_TRUE(spawned) << error->message;
}

// A window of the window list comes back at the next start and its page reaches the screen: the
// engine's drawing set-up made for the first window holds for later ones.
TEST(DesktopSmoke, AWindowOfTheListComesBackAtStartAndItsPageReachesTheScreen) {
  std::string home = desktop_test::fresh_folder("second-home");
  std::filesystem::path session = std::filesystem::path(home) / ".config/com.quenlow.uvorudi/Session";
  std::filesystem::create_directories(session);
  FILE* list = std::fopen((session / "windows.json").c_str(), "w");
  ASSERT_NE(list, nullptr);
  std::fputs(R"([{"key":"n-second","project":"","title":"Second"}])", list);
  std::fclose(list);

  Child child;
  start_program(child, home);
  EXPECT_TRUE(child.wait_for("uvo-desktop: drawn main", 60000)) << child.output();
  EXPECT_TRUE(child.wait_for("uvo-desktop: drawn w-n-second", 60000)) << child.output();
  // SIGTERM is an orderly end: the pages write what they hold, and the program exits with 0.
  int status = child.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DesktopSmoke, WithTheTraySettingOnTheProgramRegistersATrayItemWithItsMenu) {
  struct Case {
    const char* settings;
    bool registers;
  };
  const Case cases[] = {{"{ \"tray_minimize\": true }", true}, {"{}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TrayWatcher watcher(desktop_test::fresh_folder("tray-bus"));
    ASSERT_NE(watcher.bus, nullptr);
    std::string home = desktop_test::fresh_folder("tray-home");
    std::filesystem::create_directories(home + "/.config/com.quenlow.uvorudi");
    FILE* f = std::fopen((home + "/.config/com.quenlow.uvorudi/settings.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.settings, f);
    std::fclose(f);

    Child child;
    start_program(child, home, watcher.address);
    // The watcher answers from this thread's main context, so it keeps turning while the
    // program starts (its registration waits for the answer).
    ASSERT_TRUE(desktop_test::spin_until([&] { return child.wait_for("uvo-desktop: ipc tray_configure", 5, true); },
                                         60000))
        << child.output();
    bool registered = desktop_test::spin_until([&] { return !watcher.registered.empty(); }, c.registers ? 60000 : 1500);
    EXPECT_EQ(registered, c.registers) << child.output();
    if (registered) {
      // The menu's object is put on the bus on the program's main loop, which may come a moment
      // after the item's registration on a loaded machine: asked before, the bus answers nothing.
      std::string menu;
      desktop_test::spin_until(
          [&] {
            menu = watcher.menu_of(watcher.registered.front());
            return menu.find("separator") != std::string::npos;
          },
          60000);
      // The page's language follows the system's, so the items are checked in either dictionary.
      for (auto [en, pt] : {std::pair{"Open Uvo Rudi", "Abrir o Uvo Rudi"}, {"Turn on MCP (AI agents)", "Ligar o MCP (agentes de IA)"},
                            {"Exit", "Sair"}})
        EXPECT_TRUE(menu.find(en) != std::string::npos || menu.find(pt) != std::string::npos) << en << " in " << menu;
      EXPECT_NE(menu.find("separator"), std::string::npos) << menu;
    }
    child.stop();
  }
}

// Whether the X window is on the screen.
bool viewable(Window window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XWindowAttributes attributes{};
  bool on = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
  XCloseDisplay(display);
  return on;
}

// The dbusmenu id of the item labelled `label` in a printed layout "(uint32 n, (0, {...}, [<(id,
// {'label': <'...'>, ...}, [])>, ...]))".
int menu_item_id(const std::string& layout, const std::string& label) {
  size_t at = layout.find("'" + label + "'");
  if (at == std::string::npos) return -1;
  size_t open = layout.rfind("<(", at);
  if (open == std::string::npos) return -1;
  return std::atoi(layout.c_str() + open + 2);
}

// Writes the settings the test's program starts with.
bool write_settings(const std::string& home, const std::string& json) {
  std::string config = home + "/.config/com.quenlow.uvorudi";
  std::filesystem::create_directories(config);
  FILE* f = std::fopen((config + "/settings.json").c_str(), "w");
  if (!f) return false;
  std::fputs(json.c_str(), f);
  return std::fclose(f) == 0;
}

// Starts the program on the watcher's bus and waits for its window to show and its tray item to
// register: the item's bus name, empty when either did not come.
std::string start_with_tray_item(Child& child, const std::string& home, TrayWatcher& watcher) {
  start_program(child, home, watcher.address);
  if (!desktop_test::spin_until([&] { return child.wait_for("uvo-desktop: shown main", 5); }, 60000)) return {};
  if (!desktop_test::spin_until([&] { return !watcher.registered.empty(); }, 30000)) return {};
  return watcher.registered.front();
}

// The program's main window, or 0 when it did not appear.
Window main_window(Display* display, pid_t pid) {
  Window window = 0;
  desktop_test::spin_until(
      [&] { return (window = find_window(display, DefaultRootWindow(display), "Uvo Rudi", pid)) != 0; }, 60000);
  return window;
}

TEST(DesktopSmoke, CloseToTrayHidesTheWindowWhichTheTrayBringsBackAndItsExitItemEndsTheProgram) {
  TrayWatcher watcher(desktop_test::fresh_folder("close-bus"));
  ASSERT_NE(watcher.bus, nullptr);
  std::string home = desktop_test::fresh_folder("close-home");
  ASSERT_TRUE(write_settings(home, "{ \"tray_close\": true }"));

  Child child;
  const std::string item = start_with_tray_item(child, home, watcher);
  ASSERT_FALSE(item.empty()) << child.output();

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = main_window(display, child.pid);
  ASSERT_NE(window, 0u) << "no window named Uvo Rudi";
  int x = 0, y = 0;
  Window ignored;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &ignored);
  XCloseDisplay(display);

  // The close button at the right end of the page's own title bar; the page may still be
  // starting, so it is clicked again until the window goes.
  bool hidden = desktop_test::spin_until(
      [&] {
        Display* pointer = XOpenDisplay(nullptr);
        if (!pointer) return false;
        XTestFakeMotionEvent(pointer, -1, x + 1280 - 20, y + 18, CurrentTime);
        XTestFakeButtonEvent(pointer, 1, True, CurrentTime);
        XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
        XFlush(pointer);
        XCloseDisplay(pointer);
        return desktop_test::spin_until([&] { return !viewable(window); }, 2000);
      },
      30000);
  ASSERT_TRUE(hidden) << child.output();
  EXPECT_TRUE(child.wait_for("uvo-desktop: ipc tray_hide 200", 60000)) << child.output();
  EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0) << "the program ended instead of going to the tray";

  // A tray host's click on the item brings the window back.
  GVariant* activated = g_dbus_connection_call_sync(watcher.bus, item.c_str(), "/StatusNotifierItem",
                                                    "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  EXPECT_TRUE(desktop_test::spin_until([&] { return viewable(window); }, 60000)) << "the tray did not bring the window back";

  // Its Exit item ends the program through the window's own close, not to the tray again.
  std::string menu = watcher.menu_of(item);
  int exit_id = menu_item_id(menu, "Exit");
  if (exit_id < 0) exit_id = menu_item_id(menu, "Sair");
  ASSERT_GT(exit_id, 0) << menu;
  GVariant* event = g_dbus_connection_call_sync(watcher.bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                                g_variant_new("(isvu)", exit_id, "clicked", g_variant_new_int32(0), 0u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
  ASSERT_NE(event, nullptr);
  g_variant_unref(event);
  int status = -1;
  bool ended = desktop_test::spin_until([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, 30000);
  ASSERT_TRUE(ended) << "the Exit item did not end the program\n" << child.output();
  child.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The window manager's state of the window: 3 iconic (minimized), 1 normal; -1 none (withdrawn,
// as a window hidden by its program is).
long wm_state(Window window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  Atom property = XInternAtom(display, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long state = -1;
  if (XGetWindowProperty(display, window, property, 0, 2, False, property, &type, &format, &count, &after, &data) ==
          Success &&
      data && count > 0 && format == 32)
    state = reinterpret_cast<long*>(data)[0];
  if (data) XFree(data);
  XCloseDisplay(display);
  return state;
}

TEST(DesktopSmoke, MinimizeGoesToTheTrayAndTheTraysMcpItemTurnsTheServerOnAndOff) {
  TrayWatcher watcher(desktop_test::fresh_folder("min-bus"), true);
  ASSERT_NE(watcher.bus, nullptr);
  std::string home = desktop_test::fresh_folder("min-home");
  std::string config = home + "/.config/com.quenlow.uvorudi";
  // A port of its own, away from other programs' servers on this machine.
  std::string port = std::to_string(20000 + getpid() % 20000);
  ASSERT_TRUE(write_settings(home, "{ \"tray_minimize\": true, \"agent_mcp_port\": " + port + " }"));

  Child child;
  const std::string item = start_with_tray_item(child, home, watcher);
  ASSERT_FALSE(item.empty()) << child.output();

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = main_window(display, child.pid);
  ASSERT_NE(window, 0u) << "no window named Uvo Rudi";
  ASSERT_TRUE(desktop_test::spin_until([&] { return viewable(window); }, 60000));
  // Minimized as the window manager's own button does it.
  XIconifyWindow(display, window, DefaultScreen(display));
  XFlush(display);
  XCloseDisplay(display);
  // Hidden in the tray: off the screen and not left iconic in the task bar.
  bool in_tray = desktop_test::spin_until([&] { return !viewable(window) && wm_state(window) != 3; }, 60000);
  EXPECT_TRUE(in_tray) << "state " << wm_state(window) << "\n" << child.output();
  EXPECT_EQ(waitpid(child.pid, nullptr, WNOHANG), 0);

  GVariant* activated = g_dbus_connection_call_sync(watcher.bus, item.c_str(), "/StatusNotifierItem",
                                                    "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  EXPECT_TRUE(desktop_test::spin_until([&] { return viewable(window); }, 60000)) << "the tray did not bring the window back";

  // The MCP item: the server starts (the setting is saved, the port answers), the item then offers
  // to turn it off, and a second click stops it. The page saves the setting and starts or stops the
  // server as two calls, which the bridge may answer in either order.
  auto click = [&](const std::string& en, const std::string& pt) {
    std::string menu = watcher.menu_of(item);
    int id = menu_item_id(menu, en);
    if (id < 0) id = menu_item_id(menu, pt);
    if (id <= 0) return false;
    GVariant* event = g_dbus_connection_call_sync(watcher.bus, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, nullptr);
    if (event) g_variant_unref(event);
    return event != nullptr;
  };
  auto offers = [&](const std::string& en, const std::string& pt) {
    std::string menu = watcher.menu_of(item);
    return menu.find("'" + en + "'") != std::string::npos || menu.find("'" + pt + "'") != std::string::npos;
  };
  auto listening = [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return up;
  };
  auto saved = [&] { return testing_support::read_file(config + "/settings.json"); };
  EXPECT_FALSE(listening());
  ASSERT_TRUE(click("Turn on MCP (AI agents)", "Ligar o MCP (agentes de IA)")) << watcher.menu_of(item);
  EXPECT_TRUE(desktop_test::spin_until([&] { return listening(); }, 20000)) << child.output();
  EXPECT_TRUE(desktop_test::spin_until([&] { return saved().find("\"agent_mcp_enabled\": true") != std::string::npos; }, 60000))
      << saved();
  EXPECT_TRUE(desktop_test::spin_until([&] { return offers("Turn off MCP (AI agents)", "Desligar o MCP (agentes de IA)"); },
                                       60000))
      << watcher.menu_of(item);
  ASSERT_TRUE(click("Turn off MCP (AI agents)", "Desligar o MCP (agentes de IA)"));
  EXPECT_TRUE(desktop_test::spin_until([&] { return !listening(); }, 20000)) << child.output();
  EXPECT_TRUE(desktop_test::spin_until([&] { return saved().find("\"agent_mcp_enabled\": false") != std::string::npos; }, 60000))
      << saved();
  child.stop();
}

TEST(DesktopSmoke, WithoutADisplayOrWithBrowserTheProgramServesABrowser) {
  struct Case {
    const char* name;
    bool display;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"no display", false, {}}, {"--browser", true, {"--browser"}}};
  for (const auto& c : cases) {
    std::string home = desktop_test::fresh_folder("browser-home");
    char** env = g_get_environ();
    for (auto [name, value] : {std::pair{"HOME", home},
                               {"XDG_CONFIG_HOME", home + "/.config"},
                               {"XDG_DATA_HOME", home + "/.local/share"}})
      env = g_environ_setenv(env, name, value.c_str(), TRUE);
    if (!c.display) env = g_environ_unsetenv(env, "DISPLAY");
    env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
    std::string program = std::string(UVO_BINARY_DIR) + "/uvo-rudi";
    std::vector<const char*> argv{program.c_str()};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Child child;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv.data()), env,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child.pid,
                                         nullptr, &child.out, nullptr, &error))
        << error->message;
    g_strfreev(env);
    EXPECT_TRUE(child.wait_for("http://127.0.0.1:", 60000)) << c.name << "\n" << child.output();
  }
}

}  // namespace
}  // namespace uvo

namespace uvo {
namespace {

// One JSON-RPC call to the MCP endpoint on 127.0.0.1:`port`, over a connection of its own; the
// answer's JSON, or null when none came.
nlohmann::json mcp_call(int port, const std::string& token, const nlohmann::json& message) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return nullptr;
  }
  std::string body = message.dump();
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                        "\r\nX-Uvocode-Window: main\r\nContent-Type: application/json\r\nAccept: application/json, "
                        "text/event-stream\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return nullptr;
  }
  std::string answer;
  char buf[4096];
  // The tool waits for the window (at most its own 30 s); the test waits a little longer.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 45000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t head = answer.find("\r\n\r\n");
  if (head == std::string::npos) return nullptr;
  size_t open = answer.find('{', head), end = answer.rfind('}');
  if (open == std::string::npos || end == std::string::npos || end < open) return nullptr;
  return nlohmann::json::parse(answer.substr(open, end - open + 1), nullptr, false);
}

// An agent drives the desktop window through the MCP server's window_state tool: maximize, then
// minimize, then restore each answer with the window's state, and the restore brings the window
// back on the screen at the size it had, without waiting out the tool's time limit.
TEST(DesktopSmoke, WindowStateRestoresAMaximizedThenMinimizedWindowThroughMcp) {
  // The MCP token lives in the credential store: a keyring of the test's own, on a bus of its
  // own, which the program and this test both reach. The variables it sets are put back after.
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    kept.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  struct PutBack {
    std::vector<std::pair<std::string, std::optional<std::string>>>& kept;
    ~PutBack() {
      for (auto& [name, value] : kept)
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
  } put_back{kept};
  testing_support::PrivateKeyring keyring;
  ASSERT_TRUE(keyring.start(desktop_test::fresh_folder("mcp-keyring")));
  std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");

  std::string home = desktop_test::fresh_folder("mcp-state-home");
  int port = 20000 + (getpid() + 7919) % 20000;
  ASSERT_TRUE(write_settings(home, "{ \"agent_mcp_enabled\": true, \"agent_mcp_port\": " + std::to_string(port) + " }"));
  Child child;
  start_program(child, home, bus);
  ASSERT_TRUE(desktop_test::spin_until([&] { return child.wait_for("uvo-desktop: shown main", 5); }, 60000))
      << child.output();
  std::string token;
  ASSERT_TRUE(desktop_test::spin_until(
      [&] {
        token = secret_get("Uvo Rudi", "agent/mcp-token").value_or("");
        return !token.empty() && mcp_call(port, token, {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "ping"}}).is_object();
      },
      30000))
      << child.output();

  int id = 0;
  auto state = [&](const std::string& action) {
    nlohmann::json answer = mcp_call(port, token,
                                     {{"jsonrpc", "2.0"},
                                      {"id", ++id},
                                      {"method", "tools/call"},
                                      {"params", {{"name", "window_state"}, {"arguments", {{"action", action}}}}}});
    const nlohmann::json& result = answer.is_object() ? answer.value("result", nlohmann::json()) : nlohmann::json();
    EXPECT_TRUE(result.is_object() && result.value("isError", true) == false) << action << ": " << answer.dump();
    if (!result.is_object() || !result.contains("content") || result["content"].empty()) return nlohmann::json();
    return nlohmann::json::parse(result["content"][0].value("text", ""), nullptr, false);
  };
  nlohmann::json maximized = state("maximize");
  EXPECT_EQ(maximized.value("maximized", false), true) << maximized.dump();
  nlohmann::json minimized = state("minimize");
  EXPECT_EQ(minimized.value("minimized", false), true) << minimized.dump();
  auto started = std::chrono::steady_clock::now();
  nlohmann::json restored = state("restore");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(restored.value("maximized", true), false) << restored.dump();
  EXPECT_EQ(restored.value("minimized", true), false) << restored.dump();
  EXPECT_EQ(restored.value("width", 0), 1280) << restored.dump();
  EXPECT_EQ(restored.value("height", 0), 800) << restored.dump();

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = main_window(display, child.pid);
  XCloseDisplay(display);
  EXPECT_TRUE(window != 0 && viewable(window)) << "the window is not back on the screen";
  child.stop();
}

}  // namespace
}  // namespace uvo
