// tray_configure over a fake tray and fake windows: when the icon exists, its menu texts and
// tooltip, the badge, the power sweep; and the keep-awake inhibitor held from a fake logind on
// a private bus of the test.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app/startup/windows.hpp"
#include "app/states.hpp"
#include "app/tray/badge.hpp"
#include "app/tray/commands.hpp"
#include "app/tray/keep_awake.hpp"
#include "platform/child_process.hpp"
#include "shell/app.hpp"
#include "tests/support/fake_windows.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
using testing_support::Calls;
using testing_support::FakeWindows;

struct FakeIcon : TrayIconHandle {
  Calls* calls;
  explicit FakeIcon(Calls* c) : calls(c) {}
  ~FakeIcon() override { calls->push_back("removed"); }
  void set_tooltip(const std::string& t) override { calls->push_back("tooltip " + t); }
  void set_label(const std::string& id, const std::string& t) override { calls->push_back(id + " " + t); }
  void set_image(const WindowIcon& image) override { calls->push_back("image " + std::to_string(uint8_t(image.rgba[(8 * 32 + 20) * 4]))); }
};

class TrayConfigure : public ::testing::Test {
 protected:
  TrayConfigure() : app_(config()) { register_states(app_.states()); }
  static AppConfig config() {
    AppConfig c;
    c.default_icon = WindowIcon{32, 32, std::string(32 * 32 * 4, '\x10')};
    return c;
  }
  void SetUp() override {
    app_.set_window_manager(&windows_);
    set_tray_factory([this](TrayIconSpec spec) -> std::expected<std::unique_ptr<TrayIconHandle>, std::string> {
      if (refuse_) return std::unexpected(std::string("no tray here"));
      std::string menu;
      for (const auto& e : spec.menu) menu += (e.id.empty() ? "-" : e.id + "=" + e.label) + ";";
      icon_.push_back("created " + spec.tooltip + " " + menu);
      spec_ = std::move(spec);
      return std::unique_ptr<TrayIconHandle>(new FakeIcon(&icon_));
    });
  }
  void TearDown() override {
    app_.state<Tray>().icon.reset();
    set_tray_factory(nullptr);
    app_.set_window_manager(nullptr);
  }
  Result<void> configure(bool minimize, bool close, bool mcp, bool remote = false, const char* power = "auto") {
    return configure_tray(app_, {minimize, close, power, false, mcp, remote,
                                 {"Open Uvo Rudi", "Turn on MCP", "Turn off MCP", "Exit", mcp ? "MCP on" : "Uvo Rudi"}});
  }

  App app_;
  FakeWindows windows_;
  Calls icon_;
  TrayIconSpec spec_;
  bool refuse_ = false;
};

TEST_F(TrayConfigure, TheIconExistsWhileATrayOptionOrTheMcpServerNeedsIt) {
  ASSERT_TRUE(configure(false, false, false));
  EXPECT_TRUE(icon_.empty());
  EXPECT_FALSE(app_.state<Tray>().icon_shown);

  ASSERT_TRUE(configure(false, false, true));
  EXPECT_EQ(icon_, (Calls{"created MCP on tray-open=Open Uvo Rudi;tray-mcp=Turn off MCP;-;tray-exit=Exit;",
                          "tray-mcp Turn off MCP", "tooltip MCP on"}));
  icon_.clear();
  ASSERT_TRUE(configure(false, true, false));  // close to tray alone keeps it; one icon
  EXPECT_EQ(icon_, (Calls{"tray-mcp Turn on MCP", "tooltip Uvo Rudi"}));

  // Going away brings back the window hidden in it.
  windows_.windows = {{"main", {false, false}}, {"w-1", {true, false}}};
  icon_.clear();
  windows_.calls.clear();
  ASSERT_TRUE(configure(false, false, false));
  EXPECT_EQ(icon_, Calls{"removed"});
  EXPECT_EQ(windows_.calls, (Calls{"webview main on", "unminimize main", "show main", "focus main"}));
  EXPECT_FALSE(app_.state<Tray>().icon_shown);
}

TEST_F(TrayConfigure, TheBadgeFollowsRemoteControlAndTheMenuActs) {
  ASSERT_TRUE(configure(true, false, false, true));
  // Pixel (20, 8) lies in the red dot: its red byte is 229.
  EXPECT_EQ(icon_.back(), "image 229");
  icon_.clear();
  ASSERT_TRUE(configure(true, false, false, true));
  EXPECT_EQ(icon_, (Calls{"tray-mcp Turn on MCP", "tooltip Uvo Rudi"}));  // no new image
  ASSERT_TRUE(configure(true, false, false, false));
  EXPECT_EQ(icon_.back(), "image 16");

  // A left click on a hidden window brings it back, as "Open" does.
  windows_.windows = {{"main", {false, false}}};
  windows_.calls.clear();
  spec_.on_activate();
  EXPECT_EQ(windows_.calls, (Calls{"webview main on", "unminimize main", "show main", "focus main"}));
  windows_.calls.clear();
  spec_.on_menu("tray-open");
  EXPECT_EQ(windows_.calls, (Calls{"webview main on", "unminimize main", "show main", "focus main"}));
}

TEST_F(TrayConfigure, EveryWindowsIconCarriesTheBadgeWhileRemoteControlRuns) {
  // No tray option is on, so there is no tray icon; the windows are badged all the same.
  windows_.windows = {{"main", {true, false}}, {"w-2", {false, false}}};
  auto icons = [this] {
    Calls out;
    for (const auto& call : windows_.calls)
      if (call.starts_with("icon ")) out.push_back(call);
    windows_.calls.clear();
    return out;
  };
  ASSERT_TRUE(configure(false, false, false, true));
  EXPECT_EQ(icons(), (Calls{"icon main 229", "icon w-2 229"}));
  ASSERT_TRUE(configure(false, false, false, true));
  EXPECT_EQ(icons(), Calls{});  // unchanged: the windows are left alone
  ASSERT_TRUE(configure(false, false, false, false));
  EXPECT_EQ(icons(), (Calls{"icon main 16", "icon w-2 16"}));
  EXPECT_TRUE(icon_.empty());
}

TEST_F(TrayConfigure, ThePageSweepFollowsThePowerModeAndTheMcpServer) {
  // "main" is on screen, "w-1" hidden in the tray, "w-2" minimized.
  struct Case {
    const char* power;
    bool mcp;
    const char* page;  // what the hidden and minimized pages are set to
  } cases[] = {
      {"on", false, "off"}, {"on", true, "off"},    {"off", false, "on"}, {"off", true, "on"},
      {"auto", false, "off"}, {"auto", true, "on"}, {"", false, "off"},   {"other", true, "on"},
  };
  for (const auto& c : cases) {
    windows_.windows = {{"main", {true, false}}, {"w-1", {false, false}}, {"w-2", {true, true}}};
    windows_.calls.clear();
    ASSERT_TRUE(configure(true, false, c.mcp, false, c.power));
    // The window on screen is never put to rest.
    EXPECT_EQ(windows_.calls, (Calls{std::string("webview w-1 ") + c.page, std::string("webview w-2 ") + c.page}))
        << c.power << " mcp " << c.mcp;
  }

  // The MCP server starting while a window sits hidden with "auto": its page draws again, the
  // window itself stays hidden.
  windows_.windows = {{"main", {false, false}}};
  ASSERT_TRUE(configure(true, false, false));
  windows_.calls.clear();
  ASSERT_TRUE(configure(true, false, true));
  EXPECT_EQ(windows_.calls, Calls{"webview main on"});
  EXPECT_EQ(windows_.is_visible("main"), std::optional<bool>(false));
}

TEST_F(TrayConfigure, AnIconThatCannotBeMadeIsAFailureAndTheWindowStays) {
  refuse_ = true;
  auto r = configure(false, true, false);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().rudi, "tray");
  EXPECT_EQ(r.error().message, "no tray here");
  // Closing to a tray that does not exist hides nothing.
  windows_.windows = {{"main", {true, false}}};
  EXPECT_FALSE(tray_hide(app_, "main"));
  EXPECT_TRUE(windows_.calls.empty());
}

// A logind of the test on a private bus given as the system bus: it hands out the write end of a
// pipe as the inhibitor and notes what it was asked.
void inhibitor_held_while_asked();

// The process's system bus is made once and kept: the scenario runs in a fresh process (a
// death test that re-runs the program), whose system bus is the private one.
TEST(KeepAwake, AnInhibitorIsHeldWhileAskedAndReleasedAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        inhibitor_held_while_asked();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void inhibitor_held_while_asked() {
  testing_support::TempDir dir;
  ProcessCommand daemon;
  daemon.program = "/usr/bin/dbus-daemon";
  daemon.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (dir.path() / "bus").string()};
  daemon.stdout_mode = Stdio::Pipe;
  auto child = spawn_in_job(daemon);  // ended with `child` when the scenario returns
  ASSERT_TRUE(child);
  char buf[512];
  ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string address(buf, static_cast<size_t>(n));
  address = address.substr(0, address.find('\n'));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
  std::promise<std::string> asked;
  std::promise<void> answer;  // logind answers only when the test lets it
  std::promise<void> ready;
  GMainLoop* loop = nullptr;
  std::thread logind([&] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>",
        nullptr);
    struct Ctx {
      std::promise<std::string>* asked;
      std::shared_future<void> answer;
      int fd;
    } ctx{&asked, answer.get_future().share(), pipe_fds[1]};
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
           GDBusMethodInvocation* invocation, gpointer user) {
          auto* c = static_cast<Ctx*>(user);
          const gchar *what, *who, *why, *mode;
          g_variant_get(args, "(&s&s&s&s)", &what, &who, &why, &mode);
          c->asked->set_value(std::string(what) + "|" + who + "|" + mode);
          c->answer.wait();
          GUnixFDList* list = g_unix_fd_list_new_from_array(&c->fd, 1);  // the list owns the end now
          g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
          g_object_unref(list);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, &ctx, nullptr, nullptr);
    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                3000, nullptr, nullptr);
    loop = g_main_loop_new(context, FALSE);
    ready.set_value();
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  });
  ready.get_future().wait();

  // The call returns while logind has not answered yet (a waiting call would time out here and
  // hold nothing).
  apply_keep_awake(true);
  auto question = asked.get_future();
  ASSERT_EQ(question.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(question.get(), "idle|Uvo Rudi|block");
  EXPECT_FALSE(keep_awake_held());
  apply_keep_awake(true);  // asked already: no second request
  answer.set_value();
  EXPECT_TRUE(testing_support::eventually([] { return keep_awake_held(); }));
  apply_keep_awake(true);  // already held: no second request

  g_main_loop_quit(loop);
  logind.join();
  // The logind side's copy is closed with its list; ours is the last: releasing ends the pipe.
  apply_keep_awake(false);
  EXPECT_FALSE(keep_awake_held());
  pollfd p{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::read(pipe_fds[0], buf, 1), 0);  // end of file: no writer is left
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace uvo
