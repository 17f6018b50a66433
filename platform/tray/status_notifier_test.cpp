// The tray item on a private session bus (dbus-daemon of the test) with a watcher written here:
// the watch of the watcher, registration without waiting, the icon's pixels, a left click, and the
// menu's layout and events as a tray host sends them.
#include "platform/tray/status_notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {
using namespace std::chrono_literals;

// Waits for `f`, run on a thread of its own, while this thread's main context keeps serving
// the item (whose calls are answered there).
template <class F>
auto pumping(F f) {
  auto result = std::async(std::launch::async, f);
  while (result.wait_for(5ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return result.get();
}

// A StatusNotifierWatcher on its own connection and thread: it notes the names registered.
class Watcher {
 public:
  explicit Watcher(const std::string& address) {
    thread_ = std::thread([this, address] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
          "<arg type='s' direction='in'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
             GDBusMethodInvocation* invocation, gpointer user) {
            const gchar* service = nullptr;
            g_variant_get(args, "(&s)", &service);
            static_cast<Watcher*>(user)->registered_.set_value(service);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      loop_ = g_main_loop_new(context, FALSE);
      ready_.set_value();
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      g_object_unref(bus_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
    ready_.get_future().wait();
  }
  ~Watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  std::future<std::string> registered() { return registered_.get_future(); }

 private:
  std::thread thread_;
  GDBusConnection* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::promise<void> ready_;
  std::promise<std::string> registered_;
};

// A tray host's calls, from a connection of their own.
GVariant* host_call(const std::string& address, const std::string& name, const char* path, const char* iface,
                    const char* method, GVariant* args) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) ADD_FAILURE() << method << ": " << error->message;
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// A dbus-daemon of the test, the session bus of this process while it lives.
struct TrayBus {
  testing_support::TempDir dir;
  JobChild daemon;
  std::string address;
  TrayBus() {
    ProcessCommand command;
    command.program = "/usr/bin/dbus-daemon";
    command.args = {"--session", "--nofork", "--print-address=1", "--address=unix:path=" + (dir.path() / "bus").string()};
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn_in_job(command);
    if (!child) return;
    daemon = std::move(*child);
    char buf[512];
    ssize_t n = ::read(daemon.stdout_fd(), buf, sizeof buf);
    if (n <= 0) return;
    address.assign(buf, static_cast<size_t>(n));
    address = address.substr(0, address.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
};

// The process's session bus is made once and kept; each scenario runs in a fresh process of its
// own (a death test that re-runs the program), so its bus is the private one.
#define IN_FRESH_PROCESS(body)                                                  \
  GTEST_FLAG_SET(death_test_style, "threadsafe");                               \
  EXPECT_EXIT(                                                                  \
      {                                                                         \
        body;                                                                   \
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);                      \
      },                                                                        \
      ::testing::ExitedWithCode(0), "")

// Whether `done` came to hold while this thread's main context, where the item's answers come,
// is turned.
template <class Done>
bool turning_until(Done done) {
  return testing_support::eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return done();
  });
}

TEST(TrayItem, WithoutAWatcherTheItemIsRefused) {
  IN_FRESH_PROCESS({
    TrayBus bus;
    ASSERT_FALSE(bus.address.empty());
    EXPECT_FALSE(StatusNotifier::watcher_present());
    StatusNotifier::follow_watcher();
    EXPECT_TRUE(turning_until([] { return StatusNotifier::watcher_seen().has_value(); }));
    EXPECT_EQ(StatusNotifier::watcher_seen(), false);
    // Made at once; the refusal comes as an answer.
    auto item = StatusNotifier::create({});
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(turning_until([&] { return item->registration() != StatusNotifier::Registration::Pending; }));
    EXPECT_EQ(item->registration(), StatusNotifier::Registration::Refused);
  });
}

void registers_shows_its_icon_and_answers_clicks_and_the_menu();

TEST(TrayItem, RegistersShowsItsIconAndAnswersClicksAndTheMenu) {
  IN_FRESH_PROCESS(registers_shows_its_icon_and_answers_clicks_and_the_menu());
}

void registers_shows_its_icon_and_answers_clicks_and_the_menu() {
  TrayBus bus;
  ASSERT_FALSE(bus.address.empty());
  const std::string& address_ = bus.address;
  Watcher watcher(address_);
  StatusNotifier::follow_watcher();
  EXPECT_TRUE(turning_until([] { return StatusNotifier::watcher_seen() == true; }));
  auto registered = watcher.registered();
  std::vector<std::string> chosen;
  int clicks = 0;
  StatusNotifierOptions options;
  options.id = "uvo-code";
  options.title = "Uvo Rudi";
  options.tooltip = "Uvo Rudi";
  options.image = {2, 1, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)};
  options.menu = {{"tray-open", "Open Uvo Rudi"}, {"tray-mcp", "Turn on MCP (AI agents)"}, {"", ""}, {"tray-exit", "Exit"}};
  options.on_menu = [&](const std::string& id) { chosen.push_back(id); };
  options.on_activate = [&] { ++clicks; };
  // Made on this thread, which the answers to its calls then reach.
  auto item = StatusNotifier::create(options);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->registration(), StatusNotifier::Registration::Pending);
  ASSERT_TRUE(turning_until([&] { return item->registration() != StatusNotifier::Registration::Pending; }));
  EXPECT_EQ(item->registration(), StatusNotifier::Registration::Done);
  ASSERT_EQ(registered.wait_for(0s), std::future_status::ready);
  std::string name = registered.get();
  EXPECT_EQ(name, item->bus_name());

  auto property = [&](const char* key) {
    return pumping([&] {
      return host_call(address_, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", key));
    });
  };
  GVariant* pixmap = property("IconPixmap");
  ASSERT_NE(pixmap, nullptr);
  GVariant* inner = nullptr;
  g_variant_get(pixmap, "(v)", &inner);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(inner, 0, "(ii@ay)", &w, &h, &bytes);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  // RGBA turned into ARGB.
  EXPECT_EQ(std::string(data, size), std::string("\x04\x01\x02\x03\x08\x05\x06\x07", 8));
  g_variant_unref(bytes);
  g_variant_unref(inner);
  g_variant_unref(pixmap);

  item->set_tooltip("Uvo Rudi · MCP on (AI agents)");
  GVariant* tip = property("ToolTip");
  ASSERT_NE(tip, nullptr);
  EXPECT_NE(std::string(g_variant_print(tip, FALSE)).find("MCP on"), std::string::npos);
  g_variant_unref(tip);

  GVariant* activated = pumping([&] {
    return host_call(address_, name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  });
  if (activated) g_variant_unref(activated);
  for (int i = 0; i < 100 && clicks == 0; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(clicks, 1);

  // The host reads the menu, then sends a click on "Exit".
  item->set_label("tray-mcp", "Turn off MCP (AI agents)");
  GVariant* layout = pumping([&] {
    return host_call(address_, name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  });
  ASSERT_NE(layout, nullptr);
  std::string printed = g_variant_print(layout, FALSE);
  EXPECT_NE(printed.find("'Open Uvo Rudi'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'Turn off MCP (AI agents)'"), std::string::npos) << printed;
  EXPECT_NE(printed.find("'separator'"), std::string::npos) << printed;
  // The children in order: their ids are the host's handles.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 4u);
  GVariant* last = g_variant_get_child_value(children, 3);
  GVariant* exit_item = g_variant_get_variant(last);
  gint32 exit_id = 0;
  g_variant_get_child(exit_item, 0, "i", &exit_id);
  g_variant_unref(exit_item);
  g_variant_unref(last);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);

  GVariant* event = pumping([&] {
    return host_call(address_, name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", exit_id, "clicked", g_variant_new_int32(0), 0u));
  });
  if (event) g_variant_unref(event);
  // The click reaches the item through this thread's main context, which is turned meanwhile.
  EXPECT_TRUE(testing_support::eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !chosen.empty();
  })) << "the menu's click never reached the item";
  EXPECT_EQ(chosen, std::vector<std::string>{"tray-exit"});
  item.reset();
}

}  // namespace
}  // namespace uvo
