// The real program on the virtual display: its window "main" loads the page from uvo://localhost/,
// the page calls the back end over the scheme and shows the window, and the window is not blank,
// neither in the web view's snapshot nor on the X server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/desktop/desktop_env.hpp"
#include "tests/support/build_paths.hpp"

// Last: Xlib defines macros (None, Status ...) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace uvo {
namespace {

struct Child {
  GPid pid = 0;
  int out = -1;
  std::string pending;
  std::vector<std::string> lines;

  ~Child() { stop(); }

  // Reads output lines until one begins with `prefix` (or, with `anywhere`, holds it) or `ms`
  // pass.
  bool wait_for(const std::string& prefix, int ms, bool anywhere = false) {
    auto matches = [&](const std::string& line) {
      return anywhere ? line.find(prefix) != std::string::npos : line.starts_with(prefix);
    };
    for (const auto& line : lines)
      if (matches(line)) return true;
    gint64 end = g_get_monotonic_time() + gint64{ms} * 1000;
    while (out >= 0) {
      gint64 left = (end - g_get_monotonic_time()) / 1000;
      if (left <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) {
        close(out);
        out = -1;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        lines.push_back(pending.substr(0, nl));
        if (matches(lines.back())) {
          pending.erase(0, nl + 1);
          return true;
        }
      }
    }
    return false;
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
      10000);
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

  int status = child.stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A region of a screenshot, as its own picture.
GdkPixbuf* region(GdkPixbuf* shot, int x, int y, int width, int height) {
  return gdk_pixbuf_new_subpixbuf(shot, x, y, width, height);
}

TEST(DesktopSmoke, AFolderAndAFileGivenAtStartShowTheTreeATabAndTheEditor) {
  std::string home = desktop_test::fresh_folder("workbench-home");
  std::string probe = desktop_test::fresh_folder("workbench-probe");
  std::string run = desktop_test::fresh_folder("workbench-run");
  std::string project = desktop_test::fresh_folder("workbench-project");
  chmod(run.c_str(), 0700);
  std::filesystem::create_directories(project + "/src");
  for (auto [name, text] : {std::pair{"/README.md", "# Fixture\n\nA small project.\n"},
                            {"/src/main.js", "export function answer() {\n  return 42;\n}\n"},
                            {"/src/util.js", "export const twice = (n) => n * 2;\n"}}) {
    FILE* f = std::fopen((project + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
  }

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
  std::string file = project + "/src/main.js";
  const char* argv[] = {program.c_str(), project.c_str(), file.c_str(), nullptr};
  Child child;
  GError* error = nullptr;
  // The page's console reaches the web view's standard error: both streams go to one pipe.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_TRUE(g_spawn_async_with_fds(nullptr, const_cast<char**>(argv), env,
                                     G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &child.pid, -1,
                                     out[1], out[1], &error))
      << error->message;
  close(out[1]);
  child.out = out[0];
  g_strfreev(env);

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
        15000);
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
  bool opened = desktop_test::spin_until([&] { return corner() != before; }, 15000);
  shot_until({{8, 44, 230, 250}}, "workbench-menu.png");
  EXPECT_TRUE(opened) << "the main menu did not open: " << artifacts << "/workbench-menu.png";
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
    EXPECT_TRUE(child.wait_for("http://127.0.0.1:", 10000)) << c.name << "\n" << child.output();
  }
}

}  // namespace
}  // namespace uvo
