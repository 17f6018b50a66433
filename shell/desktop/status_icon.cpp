/*
 * Shows a tray icon with a context menu through GtkStatusIcon. create() builds the icon and menu
 * from the options and connects their signals to an Impl, which holds the callbacks those signals
 * look up. The setters then change the live widgets: set_label finds its item through the map
 * create() filled, and set_image goes through the same pixbuf conversion as the first picture.
 */
#include "shell/desktop/status_icon.hpp"

#include <gtk/gtk.h>

#include <map>

// GtkStatusIcon is deprecated in GTK 3 but is the only tray for desktops without a watcher.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace uvo {

struct GtkTrayIcon::Impl {
  StatusNotifierOptions options;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> items;

  // Copes with an Impl that is only partly built, as when create() returns early without an icon.
  ~Impl() {
    if (icon) {
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
    if (menu) gtk_widget_destroy(menu);
  }
};

GdkPixbuf* pixbuf_of(const TrayImage& image) {
  // Needs four bytes a pixel, 1024 for 16x16. The cast makes the product a size_t, so it is not
  // limited to the width of the image's fields.
  if (!image.width || !image.height || image.rgba.size() < size_t(image.width) * image.height * 4) return nullptr;
  // Copies the pixels, so the pixbuf does not depend on the image's lifetime.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                                int(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

std::unique_ptr<GtkTrayIcon> GtkTrayIcon::create(StatusNotifierOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  GdkPixbuf* pixbuf = pixbuf_of(impl->options.image);
  impl->icon = pixbuf ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
  // The icon holds its own reference.
  if (pixbuf) g_object_unref(pixbuf);
  if (!impl->icon) return nullptr;
  gtk_status_icon_set_tooltip_text(impl->icon, impl->options.tooltip.c_str());
  gtk_status_icon_set_title(impl->icon, impl->options.title.c_str());
  impl->menu = gtk_menu_new();
  // A new menu has a floating reference and no parent to claim it, so it is claimed here.
  g_object_ref_sink(impl->menu);
  for (const auto& entry : impl->options.menu) {
    // An empty id marks a separator, which gets no handler and no entry in items.
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.id.empty()) {
      // The item owns this copy of the id and frees it when it goes.
      g_object_set_data_full(G_OBJECT(item), "uvo-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer user) {
                         auto* me = static_cast<Impl*>(user);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "uvo-id"));
                         if (id && me->options.on_menu) me->options.on_menu(id);
                       }),
                       impl.get());
      // A borrowed pointer; the menu owns the item. With a repeated id the last item wins, so
      // set_label reaches only that one.
      impl->items[entry.id] = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
  }
  gtk_widget_show_all(impl->menu);
  g_signal_connect(impl->icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer user) {
                     auto* me = static_cast<Impl*>(user);
                     if (me->options.on_activate) me->options.on_activate();
                   }),
                   impl.get());
  g_signal_connect(impl->icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer user) {
                     // With no event given, GTK uses the current one to place the menu.
                     gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Impl*>(user)->menu), nullptr);
                   }),
                   impl.get());
  gtk_status_icon_set_visible(impl->icon, TRUE);
  // Moving the unique_ptr leaves Impl at its address, so the pointer given to the signal handlers
  // stays right.
  return std::unique_ptr<GtkTrayIcon>(new GtkTrayIcon(std::move(impl)));
}

GtkTrayIcon::GtkTrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
GtkTrayIcon::~GtkTrayIcon() = default;

void GtkTrayIcon::set_tooltip(const std::string& text) { gtk_status_icon_set_tooltip_text(impl_->icon, text.c_str()); }

void GtkTrayIcon::set_image(const TrayImage& image) {
  // An empty or short image leaves the current picture in place.
  if (GdkPixbuf* pixbuf = pixbuf_of(image)) {
    gtk_status_icon_set_from_pixbuf(impl_->icon, pixbuf);
    g_object_unref(pixbuf);
  }
}

bool GtkTrayIcon::embedded() const { return gtk_status_icon_is_embedded(impl_->icon); }

void GtkTrayIcon::set_label(const std::string& id, const std::string& label) {
  auto found = impl_->items.find(id);
  // An unknown id is ignored.
  if (found != impl_->items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(found->second), label.c_str());
}

}  // namespace uvo
