#pragma once
// A tray icon of our own for desktops with a StatusNotifierWatcher: the item
// (org.kde.StatusNotifierItem) exported over GDBus on the session bus, with its menu exported by
// libdbusmenu-glib. Its callbacks, and the answers to its own calls, run on the main context that
// was the thread's default when it was made. It waits for the bus only to connect to it, when
// nothing in the process is connected yet.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  // Whether a watcher runs on the session bus: without one no item would ever be shown. Asks the
  // bus and waits for its answer.
  static bool watcher_present();
  // Follows whether a watcher runs, from the calling thread's main context, without waiting:
  // watcher_seen() is empty until the bus has answered, then follows the watcher's coming and
  // going. The watch holds the session bus's connection, which items made later share.
  static void follow_watcher();
  static std::optional<bool> watcher_seen();

  // The item, on the session bus at once; the watcher is told without waiting for its answer,
  // which registration() reports. Nothing when there is no session bus.
  static std::unique_ptr<StatusNotifier> create(StatusNotifierOptions options);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  enum class Registration { Pending, Done, Refused };
  Registration registration() const;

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
