#include "platform/reveal.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include <gio/gio.h>

#include "platform/paths.hpp"

extern char** environ;

namespace uvo {

namespace {

// A connection of its own to the bus the environment names now (not GLib's cached one).
bool show_over_dbus(const std::string& absolute, bool folder) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  bool ok = false;
  if (uri) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", folder ? "ShowFolders" : "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

std::expected<void, IoError> open_folder(const std::string& folder) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(folder.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace

std::expected<void, IoError> reveal_in_file_manager(const std::string& path) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  std::string text = absolute->native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  struct stat st{};
  bool folder = ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (show_over_dbus(text, folder)) return {};
  std::string open = text;
  if (!folder) {
    size_t slash = text.rfind('/');
    open = slash == 0 ? "/" : text.substr(0, slash);
  }
  return open_folder(open);
}

}  // namespace uvo
