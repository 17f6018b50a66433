/*
 * Exports a tray item and its menu on the session bus, then announces them through a chain of
 * unanswered-for-now calls: the bus is asked for a name, its answer triggers the registration with
 * the watcher, and that answer settles the registration state. Hosts then read properties and send
 * clicks, which are served from the stored options and passed to their callbacks. Setters change
 * the stored state first and signal afterwards, because hosts come back to read the new value. The
 * answers arrive only while the main context is turned. The watch of the watcher is separate,
 * shared by the whole process.
 */
#include "platform/tray/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>

namespace uvo {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls against this description before the handlers run, so a property or
// method added to a handler must be declared here too, with the same type.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewTitle"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Tells apart the names of items made by one process: in process 4242 the first ends in "-4242-1",
// the next in "-4242-2".
std::atomic<int> serial{0};

// The icon as the protocol carries it: ARGB32 in network byte order.
GVariant* pixmap(const TrayImage& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // Widening the width first keeps the product from wrapping at 32 bits. An image with no size or
  // too few bytes yields an empty list rather than a read past its end.
  if (image.width && image.height && image.rgba.size() >= size_t(image.width) * image.height * 4) {
    std::string argb(image.rgba.size(), '\0');
    // Alpha moves from last to first: the bytes 01 02 03 04 become 04 01 02 03. The bound leaves
    // out an incomplete pixel at the end.
    for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      argb[i] = image.rgba[i + 3];
      argb[i + 1] = image.rgba[i];
      argb[i + 2] = image.rgba[i + 1];
      argb[i + 3] = image.rgba[i + 2];
    }
    // The array copies the bytes, so the local string may go. The builder takes over the new value
    // through "@ay", which is why it is not released here.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", int(image.width), int(image.height), bytes);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

// Its address is handed to GDBus and to the menu items as user data, so it must stay at one place
// on the heap; moving the unique_ptr that owns it does not change that address.
struct StatusNotifier::Impl {
  StatusNotifierOptions options;
  GDBusConnection* bus = nullptr;
  guint registration = 0;
  std::string name;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  // Borrowed pointers: the menu's root holds the references, so they are good only while the root
  // lives. Separators are not listed.
  std::map<std::string, DbusmenuMenuitem*> items;
  // Ends the calls still waiting for an answer when the item goes: their answers then find it gone.
  GCancellable* calls = g_cancellable_new();
  // Leaves Pending once, for Done or Refused, when an answer arrives.
  std::atomic<Registration> announced{Registration::Pending};

  // Also runs for an item that create() gave up halfway, so what may not have been made yet is
  // tested first. The connection is released last, since unregistering the object and giving back
  // the name still need it.
  ~Impl() {
    g_cancellable_cancel(calls);
    g_object_unref(calls);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    // Sent after the request for the name, so the bus takes it back even while that is unanswered.
    if (bus && !name.empty())
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    if (server) g_object_unref(server);
    if (root) g_object_unref(root);
    if (bus) g_object_unref(bus);
  }

  // The answer to one of the item's calls: null (the error dropped) when it failed, or when the
  // item is gone, which `user` then no longer names.
  static GVariant* answer(GObject* source, GAsyncResult* result, bool& gone) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Cancellation is the sign that the item was destroyed, so callers must check this before they
    // touch the user pointer. Other errors leave the item alive and merely give a null reply.
    gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    return reply;
  }

  // The name is owned before the watcher hears of it, so the watcher finds the item at once.
  static void name_owned(GObject* source, GAsyncResult* result, gpointer user) {
    bool gone = false;
    GVariant* reply = answer(source, result, gone);
    if (gone) return;
    auto* self = static_cast<Impl*>(user);
    if (!reply) {
      self->announced = Registration::Refused;
      return;
    }
    g_variant_unref(reply);
    // Uses the same cancellable as the request for the name, so destroying the item during either
    // step ends the wait.
    g_dbus_connection_call(self->bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           self->calls, &Impl::registered, self);
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer user) {
    bool gone = false;
    GVariant* reply = answer(source, result, gone);
    if (gone) return;
    static_cast<Impl*>(user)->announced = reply ? Registration::Done : Registration::Refused;
    if (reply) g_variant_unref(reply);
  }

  // With no destination named, the signal goes to every listener on the bus. Those sent here carry
  // no value: hosts answer them by reading the property again.
  void emit(const char* signal, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, args, nullptr);
  }

  // Reads the options at the moment of the call, so a changed tooltip or image needs no second
  // copy. The values returned are handed over to GDBus.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    std::string p = property;
    const auto& o = self->options;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.id.c_str());
    if (p == "Title") return g_variant_new_string(o.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmap(o.image);
    // False tells hosts that the item does more than open a menu, so a left click can arrive as
    // Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // The four parts are icon name, icon pixels, title and text. The default image has no size, so
    // its pixel list is empty.
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmap({}), o.title.c_str(), o.tooltip.c_str());
    return nullptr;
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    // A left click acts; the menu opens on the right button through the host.
    if (std::string(method) == "Activate" && self->options.on_activate) self->options.on_activate();
    // Methods that do nothing here are answered as well, or the host would wait until its call
    // timed out. The reply follows the callback, so a slow on_activate delays it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void activated(DbusmenuMenuitem* item, guint, gpointer user) {
    auto* self = static_cast<Impl*>(user);
    // The id travels on the menu item itself, which owns that copy; the callback receives a string
    // made from it that lasts only for the call.
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "uvo-id"));
    if (id && self->options.on_menu) self->options.on_menu(id);
  }
};

// A missing bus, a failed query and a timeout all count as no watcher. The query itself waits at
// most 2000 milliseconds.
bool StatusNotifier::watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  bool present = false;
  if (reply) {
    // GLib's boolean is as wide as an int, so a C++ bool must not be passed for it to fill.
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    present = has;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

namespace {

// What the watch of the watcher's name has seen: -1 nothing yet, then 0 or 1.
std::atomic<int> watcher_state{-1};

}  // namespace

// Later calls do nothing, and the watch's id is not kept, so the watch lasts as long as the
// process. The flag is a plain bool: calls belong on one thread.
void StatusNotifier::follow_watcher() {
  static bool following = false;
  if (following) return;
  following = true;
  // The second handler also runs when the name has no owner at the start, which is how a missing
  // watcher turns the state from -1 to 0.
  g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer) { watcher_state = 1; },
      [](GDBusConnection*, const gchar*, gpointer) { watcher_state = 0; }, nullptr, nullptr);
}

// The state never returns to -1, so a change between the two reads can only swap one real answer
// for another.
std::optional<bool> StatusNotifier::watcher_seen() {
  if (watcher_state < 0) return std::nullopt;
  return watcher_state == 1;
}

// Each early return destroys the half-made Impl, whose destructor undoes the steps already taken.
// The bus connection is the one shared by the process.
std::unique_ptr<StatusNotifier> StatusNotifier::create(StatusNotifierOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl->bus) return nullptr;

  // Parsed once and kept for the life of the process, since later items register with the same
  // description.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::call, &Impl::get_property, nullptr, {}};
  impl->registration = g_dbus_connection_register_object(impl->bus, kItemPath, node->interfaces[0], &vtable, impl.get(),
                                                         nullptr, nullptr);
  // The object path is fixed and the connection shared, so a second item made while one still
  // lives fails here and gives null.
  if (!impl->registration) return nullptr;

  impl->root = dbusmenu_menuitem_new();
  for (const auto& entry : impl->options.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
      g_object_set_data_full(G_OBJECT(item), "uvo-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::activated), impl.get());
      // If two entries share an id, the map keeps the later one and set_label() reaches only that;
      // clicks on both still report the id.
      impl->items[entry.id] = item;
    }
    dbusmenu_menuitem_child_append(impl->root, item);
    // The root took its own reference when the child was appended, so the one from creation is
    // dropped.
    g_object_unref(item);
  }
  impl->server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(impl->server, impl->root);

  // The name the watcher is told; the item is reachable under it. Asked for without waiting: a
  // watcher that is slow to answer (a busy panel) would hold up the main loop.
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  // Comes after the object and the menu are exported, so whoever learns the name finds both in
  // place. The answer is delivered only when the main context is next turned, so the new item is
  // still Pending when it is returned.
  g_dbus_connection_call(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", impl->name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, impl->calls, &Impl::name_owned, impl.get());
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(impl)));
}

StatusNotifier::Registration StatusNotifier::registration() const { return impl_->announced.load(); }

StatusNotifier::StatusNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the full Impl, which the header only
// declares.
StatusNotifier::~StatusNotifier() = default;

const std::string& StatusNotifier::bus_name() const { return impl_->name; }

// An unchanged text sends no signal, so callers may repeat it freely without making hosts read
// again.
void StatusNotifier::set_tooltip(const std::string& text) {
  if (impl_->options.tooltip == text) return;
  impl_->options.tooltip = text;
  impl_->emit("NewToolTip");
}

// Images are not compared, so each call signals NewIcon, even for the same pixels.
void StatusNotifier::set_image(const TrayImage& image) {
  impl_->options.image = image;
  impl_->emit("NewIcon");
}

// Unknown ids are ignored. No signal is emitted here: the menu server notices the changed property
// and tells the hosts itself.
void StatusNotifier::set_label(const std::string& id, const std::string& label) {
  auto found = impl_->items.find(id);
  if (found != impl_->items.end()) dbusmenu_menuitem_property_set(found->second, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
}

}  // namespace uvo
