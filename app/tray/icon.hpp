#pragma once
// What the tray state needs of a tray icon, and the factory the desktop shell installs (a
// StatusNotifierItem where a watcher runs, GtkStatusIcon elsewhere). Browser mode installs none,
// so no icon ever exists there.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray/status_notifier.hpp"
#include "shell/config.hpp"

namespace uvo {

class TrayIconHandle {
 public:
  virtual ~TrayIconHandle() = default;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_label(const std::string& id, const std::string& text) = 0;
  virtual void set_image(const WindowIcon& image) = 0;
  // Whether a tray shows the icon now, so a window hidden in it can be brought back.
  virtual bool shown() const { return true; }
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  std::optional<WindowIcon> image;
  std::vector<TrayMenuEntry> menu;
  std::function<void(const std::string& id)> on_menu;
  std::function<void()> on_activate;
};

using TrayFactory = std::function<std::expected<std::unique_ptr<TrayIconHandle>, std::string>(TrayIconSpec)>;

void set_tray_factory(TrayFactory factory);
const TrayFactory& tray_factory();

// The factory over StatusNotifier alone; fails when there is no session bus. Its icon shows once
// a watcher has registered it.
std::expected<std::unique_ptr<TrayIconHandle>, std::string> status_notifier_icon(TrayIconSpec spec);

// The desktop's: a StatusNotifierItem where a watcher runs, else GtkStatusIcon.
std::expected<std::unique_ptr<TrayIconHandle>, std::string> desktop_tray_icon(TrayIconSpec spec);

}  // namespace uvo
