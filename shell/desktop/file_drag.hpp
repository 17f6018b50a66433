#pragma once
// Files dragged out of a window into other programs, and files dropped on a window from them.
// GTK on the main loop only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/config.hpp"

// GTK's own declaration, repeated so that includers need not parse all of GTK.
typedef struct _GtkWidget GtkWidget;

namespace uvo {

// The local paths of a "text/uri-list" drop, in order; other addresses (another host, another
// scheme) are left out.
std::vector<std::string> local_paths_of_uris(const char* const* uris);

// Lets `source` hand files to drags it starts. Once per widget.
void enable_file_drag_source(GtkWidget* source);

struct UriListFree {
  void operator()(char** uris) const;
};
// A null-terminated list of URIs, as a drag hands them out.
using FileUris = std::unique_ptr<char*, UriListFree>;

// The URIs of these absolute paths, in order; null when none converts. Any thread: a long
// selection is converted before it reaches the main loop.
FileUris file_uris(const std::vector<std::string>& paths);

// Starts an operating-system drag (copy only) of these files from `source`, following the
// pointer whose button is down, with `icon` (the application's, at 32 by 32 pixels) under the
// pointer, or a file icon of the theme without one. False when GTK refuses to start one.
bool begin_file_drag(GtkWidget* source, FileUris uris, const std::optional<WindowIcon>& icon);

// Files dropped on `view` by other programs go to `on_drop` with the drop point in the view's
// own pixels; the view never sees those drops. Drags that start inside a web page (text, links)
// stay the page's own. Once per view.
using FileDropHandler = std::function<void(std::vector<std::string> paths, int x, int y)>;
void accept_file_drops(GtkWidget* view, FileDropHandler on_drop);

}  // namespace uvo
