/*
 * Shows a path in the file manager, first by a call on the session bus and, if that gets no reply,
 * by starting an opener on a folder. The path is made absolute and loses its trailing slashes
 * before either way is tried, so both work from the same text.
 */
#include "platform/reveal.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/opener.hpp"
#include "platform/paths.hpp"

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
    // An error reply or five seconds without an answer leaves reply null, and the caller falls
    // back to the opener.
    ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

}  // namespace

std::expected<void, IoError> reveal_in_file_manager(const std::string& path,
                                                   const std::string& path_value) {
  auto absolute = make_absolute(path);
  if (!absolute) return std::unexpected(absolute.error());
  std::string text = absolute->native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. A path that cannot be examined
  // counts as an item, and its parent is opened.
  bool folder = ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (show_over_dbus(text, folder)) return {};
  std::string open = text;
  if (!folder) {
    size_t slash = text.rfind('/');
    // "/home/u/a.txt" opens "/home/u". For "/a.txt" the slash is at 0 and the cut would leave
    // nothing, so "/" is named outright.
    open = slash == 0 ? "/" : text.substr(0, slash);
  }
  auto pid = start_opener(open, path_value);
  if (!pid) return std::unexpected(pid.error());
  reap_opener_later(*pid);
  return {};
}

}  // namespace uvo
