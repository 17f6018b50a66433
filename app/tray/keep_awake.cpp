#include "app/tray/keep_awake.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace uvo {
namespace {

std::mutex guard;
int held_fd = -1;
bool wanted = false;   // what the last call asked for
bool asking = false;   // a request to logind is on its way

int inhibit() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return -1;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", "Uvo Rudi", "AI agents are working through the MCP server", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &fds, nullptr, nullptr);
  int fd = -1;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply) g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
  return fd;
}

}  // namespace

// logind is asked on a thread of its own: the call may take seconds (a busy or absent system
// bus), and the caller is the event loop holding the tray's lock. An answer that comes after the
// inhibitor was no longer wanted is released at once.
void apply_keep_awake(bool awake) {
  std::lock_guard lock(guard);
  wanted = awake;
  if (!awake && held_fd >= 0) {
    ::close(held_fd);
    held_fd = -1;
  }
  if (!awake || held_fd >= 0 || asking) return;
  asking = true;
  std::thread([] {
    int fd = inhibit();
    std::lock_guard answered(guard);
    asking = false;
    if (wanted && held_fd < 0) {
      held_fd = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }).detach();
}

bool keep_awake_held() {
  std::lock_guard lock(guard);
  return held_fd >= 0;
}

}  // namespace uvo
