/*
 * Carries file lists between GTK drags and the rest of the shell, in both directions. Outgoing, a
 * URI list is parked on the source widget when the drag begins, handed over when the target asks
 * for it, and dropped when the drag ends. Incoming, a drop is claimed first, its data requested,
 * and the handler called only once that data arrives. Both directions keep their state as data on
 * the widget, so it is freed with the widget at the latest.
 */
#include "shell/desktop/file_drag.hpp"

#include <webkit2/webkit2.h>

#include "platform/paths.hpp"

namespace uvo {
namespace {

constexpr const char* kUrisKey = "uvo-drag-uris";
constexpr const char* kDropKey = "uvo-file-drop";

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

struct DropState {
  FileDropHandler on_drop;
  // Tells our request apart from the web view's, since both are answered through the same
  // "drag-data-received" signal.
  bool awaiting = false;  // our own request for the dropped data is on its way
};

void free_uris(gpointer data) {
  g_strfreev(static_cast<char**>(data));
}

void on_drag_data_get(GtkWidget* widget, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer) {
  auto* uris = static_cast<char**>(g_object_get_data(G_OBJECT(widget), kUrisKey));
  if (uris) gtk_selection_data_set_uris(data, uris);
}

void on_drag_end(GtkWidget* widget, GdkDragContext*, gpointer) {
  // Replacing the entry with null runs free_uris on the old list.
  g_object_set_data(G_OBJECT(widget), kUrisKey, nullptr);
}

bool offers_uris(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// A drag that a web page started (selected text, a link, an image) is the page's business.
bool from_a_page(GdkDragContext* context) {
  GtkWidget* source = gtk_drag_get_source_widget(context);
  return source && WEBKIT_IS_WEB_VIEW(source);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (from_a_page(context) || !offers_uris(context)) return FALSE;
  // Set before the request, because the reply handler ignores data that arrives while this is
  // false.
  state->awaiting = true;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  // TRUE claims the drop and ends the signal there, so the view's own drop handler does not run;
  // FALSE above leaves the drop to it.
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint, guint time, gpointer user) {
  auto* state = static_cast<DropState*>(user);
  if (!state->awaiting) return;  // the web view's own request
  state->awaiting = false;
  // Keeps the view's class handler from also handling data it did not ask for.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  char** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> paths = local_paths_of_uris(uris);
  g_strfreev(uris);
  // Ends the drag even when no path is local, reporting failure then; the FALSE tells the source
  // not to delete its files, as this is a copy.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty()) state->on_drop(std::move(paths), x, y);
}

constexpr int kDragImageSize = 32;

// The icon scaled to the drag image's size; null without a usable icon.
GdkPixbuf* drag_image(const std::optional<WindowIcon>& icon) {
  // The buffer must hold exactly four bytes per pixel, for example 4096 for 32 by 32, since the
  // pixbuf below reads it without a length. Widening to size_t first keeps the product from
  // wrapping in a narrower type.
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != size_t{icon->width} * icon->height * 4)
    return nullptr;
  // Borrows the icon's pixels without copying; the scaled result owns its own, so it may outlive
  // the icon.
  GdkPixbuf* full = gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
      static_cast<int>(icon->width), static_cast<int>(icon->height),
      static_cast<int>(icon->width * 4), nullptr, nullptr);
  if (!full) return nullptr;
  GdkPixbuf* scaled =
      gdk_pixbuf_scale_simple(full, kDragImageSize, kDragImageSize, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

}  // namespace

std::vector<std::string> local_paths_of_uris(const char* const* uris) {
  std::vector<std::string> paths;
  for (const char* const* uri = uris; uri && *uri; ++uri) {
    char* host = nullptr;
    char* file = g_filename_from_uri(*uri, &host, nullptr);
    bool local = file && (!host || g_strcmp0(host, "localhost") == 0);
    if (local) paths.push_back(path_text(file));
    g_free(file);
    g_free(host);
  }
  return paths;
}

void enable_file_drag_source(GtkWidget* source) {
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(source, "drag-end", G_CALLBACK(on_drag_end), nullptr);
}

void UriListFree::operator()(char** uris) const {
  g_strfreev(uris);
}

FileUris file_uris(const std::vector<std::string>& paths) {
  GPtrArray* uris = g_ptr_array_new();
  for (const auto& path : paths)
    if (char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr)) g_ptr_array_add(uris, uri);
  if (uris->len == 0) {
    g_ptr_array_free(uris, TRUE);
    return nullptr;
  }
  // The terminator lets g_strfreev and GTK find the end; freeing with FALSE then keeps the block
  // itself, which FileUris takes over.
  g_ptr_array_add(uris, nullptr);
  return FileUris(reinterpret_cast<char**>(g_ptr_array_free(uris, FALSE)));
}

bool begin_file_drag(GtkWidget* source, FileUris uris, const std::optional<WindowIcon>& icon) {
  if (!uris) return false;
  // The widget owns the list from here, and it is in place before the drag can ask for it. A list
  // left from an earlier drag is freed by the replacement.
  g_object_set_data_full(G_OBJECT(source), kUrisKey, uris.release(), free_uris);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkDragContext* context = gtk_drag_begin_with_coordinates(source, targets, GDK_ACTION_COPY,
                                                            GDK_BUTTON_PRIMARY, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) {
    // No drag began, so the list is released here instead of in on_drag_end.
    g_object_set_data(G_OBJECT(source), kUrisKey, nullptr);
    return false;
  }
  if (GdkPixbuf* image = drag_image(icon)) {
    gtk_drag_set_icon_pixbuf(context, image, 0, 0);
    g_object_unref(image);
  } else {
    gtk_drag_set_icon_name(context, "text-x-generic", 0, 0);
  }
  return true;
}

void accept_file_drops(GtkWidget* view, FileDropHandler on_drop) {
  auto* state = new DropState{std::move(on_drop)};
  // The view owns the state that both handlers point to. A second call on the same view would free
  // it under the first call's handlers.
  g_object_set_data_full(G_OBJECT(view), kDropKey, state,
                         [](gpointer p) { delete static_cast<DropState*>(p); });
  // Connected before the view's own handlers run (theirs are the class's, run last).
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
}

}  // namespace uvo
