#pragma once
// The tray icon where no StatusNotifierWatcher runs: GtkStatusIcon (the XEmbed tray), with a
// GTK menu on the right button. Made and used on the GTK main thread only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray/status_notifier.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace uvo {

// A GdkPixbuf of the image (the caller's reference); null for an empty or short image.
GdkPixbuf* pixbuf_of(const TrayImage& image);

class GtkTrayIcon {
 public:
  static std::unique_ptr<GtkTrayIcon> create(StatusNotifierOptions options);
  ~GtkTrayIcon();
  void set_tooltip(const std::string& text);
  void set_image(const TrayImage& image);
  void set_label(const std::string& id, const std::string& label);
  // Whether a system tray embeds the icon now (false until one does, and after it goes).
  bool embedded() const;

  struct Impl;

 private:
  explicit GtkTrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace uvo
