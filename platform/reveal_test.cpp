/*
 * Tests revealing against a real message bus: PrivateBus starts a daemon and reads its address,
 * and FileManagerOnBus connects there as the file manager and records what it is asked. The test
 * points the session bus variable at that daemon, reveals a file and a folder, and compares the
 * recorded calls. The fake manager serves calls on its own thread, because the test thread is
 * blocked while each reveal waits for its reply.
 */
#include "platform/reveal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace uvo {
namespace {
namespace fs = std::filesystem;

// A private session bus: a real dbus-daemon on a socket of its own, stopped by the test.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made on descriptor 1 loses the close-on-exec flag that both pipe ends carry, so the
    // daemon keeps just its standard output.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string prog = "dbus-daemon", a1 = "--session", a2 = "--nofork", a3 = "--print-address";
    char* argv[] = {prog.data(), a1.data(), a2.data(), a3.data(), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With this copy of the write end closed, the read below meets the end of the pipe if the
    // daemon exits without printing an address, instead of waiting forever.
    close(out[1]);
    char c;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      // Waiting after the signal collects the child, so no zombie is left behind.
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Answers the file-manager interface on the bus and records each call.
class FileManagerOnBus {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
  };

  explicit FileManagerOnBus(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { run(address, ready); });
    // Blocks until run() has either taken the bus name or given up, so a caller never reveals
    // anything before the fake manager can answer. It also orders the write of loop_ before the
    // destructor's read of it.
    ok_ = started.get();
  }
  ~FileManagerOnBus() {
    // Quitting makes run() leave its loop and release its bus objects. The join must follow, since
    // that thread uses this object's members.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self_ptr) {
    auto* self = static_cast<FileManagerOnBus*>(self_ptr);
    gchar** uris = nullptr;
    const gchar* startup = nullptr;
    // "^as" allocates a new string array, which g_strfreev releases below, while "&s" only borrows
    // the text from params.
    g_variant_get(params, "(^as&s)", &uris, &startup);
    Call call{method, {}};
    for (gchar** u = uris; u && *u; ++u) call.uris.emplace_back(*u);
    g_strfreev(uris);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(call));
    }
    // The reply goes out after the call is recorded, so once a reveal has returned, its entry is
    // already in calls_.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void run(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // GLib delivers an object's method calls in the context that was the thread's default at
    // registration. The push therefore comes before the registration, or on_call would wait on a
    // loop that nobody runs.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' "
        "direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' "
        "direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = bus ? g_dbus_node_info_new_for_xml(xml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {&FileManagerOnBus::on_call, nullptr, nullptr, {}};
    bool registered = info && g_dbus_connection_register_object(
                                  bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                  &vtable, this, nullptr, nullptr) > 0;
    // The name is requested only after the object is registered, so a caller that finds the name
    // also finds the interface behind it.
    GVariant* owned = registered ? g_dbus_connection_call_sync(
                                       bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                                 : nullptr;
    if (owned) {
      loop_ = g_main_loop_new(context, false);
      g_variant_unref(owned);
    }
    g_clear_error(&error);
    // loop_ doubles as the result: it is set only when connecting, registering and requesting the
    // name all got through.
    ready.set_value(loop_ != nullptr);
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

TEST(Reveal, AsksTheFileManagerOnTheSessionBus) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  // Declared after the bus, so it is destroyed first and can still close its connection to a
  // living daemon.
  FileManagerOnBus manager(bus.address());
  ASSERT_TRUE(manager.ok());

  std::string tmpl = (fs::temp_directory_path() / "uvo-reveal-XXXXXX").native();
  // mkdtemp replaces the X characters in tmpl itself, so the path is taken from it afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path root = tmpl;
  std::ofstream(root / "a b.txt") << "x";

  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  std::string saved_text = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // Success alone would not tell the bus from the opener, which also returns a value once started.
  // The recorded calls below make that difference.
  EXPECT_TRUE(reveal_in_file_manager((root / "a b.txt").native(), "/usr/bin:/bin").has_value());
  // The added slash must be gone from the recorded URI.
  EXPECT_TRUE(reveal_in_file_manager(root.native() + "/", "/usr/bin:/bin").has_value());
  if (saved)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_text.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

  auto calls = manager.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file://" + root.native() + "/a%20b.txt"});
  EXPECT_EQ(calls[1].method, "ShowFolders");
  EXPECT_EQ(calls[1].uris, std::vector<std::string>{"file://" + root.native()});
  fs::remove_all(root);
}

}  // namespace
}  // namespace uvo
