#pragma once
// A tray icon of our own for desktops with a StatusNotifierWatcher: the item
// (org.kde.StatusNotifierItem) exported over GDBus on the session bus, with its menu exported by
// libdbusmenu-glib. Its callbacks run on the main context that was the thread's default when it
// was made.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace uvo {

struct TrayMenuEntry {
  std::string id;     // empty: a separator
  std::string label;
};

struct TrayImage {
  uint32_t width = 0, height = 0;
  std::string rgba;  // rows from the top, 4 bytes a pixel
};

struct StatusNotifierOptions {
  std::string id;
  std::string title;
  std::string tooltip;
  TrayImage image;
  std::vector<TrayMenuEntry> menu;
  std::function<void(const std::string& id)> on_menu;  // an entry was chosen
  std::function<void()> on_activate;                    // a primary (left) click
};

class StatusNotifier {
 public:
  // Whether a watcher runs on the session bus: without one no item would ever be shown.
  static bool watcher_present();
  // The item, registered with the watcher; nothing when there is no bus or no watcher.
  static std::unique_ptr<StatusNotifier> create(StatusNotifierOptions options);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  void set_tooltip(const std::string& text);
  void set_image(const TrayImage& image);
  void set_label(const std::string& id, const std::string& label);
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace uvo
