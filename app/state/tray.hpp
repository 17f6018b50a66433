#pragma once
// State object Tray: the tray options from the front end, the tray icon while it exists, and
// what the badge and keep-awake steps last applied.

#include <memory>
#include <mutex>
#include <string>

#include "app/tray/icon.hpp"

namespace uvo {

struct TrayLabels {
  std::string open, startMcp, stopMcp, exit, tooltip;
};

struct Tray {
  std::mutex mutex;
  bool minimize_to_tray = false;
  std::string power = "auto";  // "auto", "on" or "off": power saving of minimized windows
  bool mcp_running = false;
  bool icon_shown = false;     // `icon` exists; whether a tray shows it: tray_icon_shown
  std::unique_ptr<TrayIconHandle> icon;
  TrayLabels labels;
  bool keep_awake_with_mcp = false;
  bool remote_control = false;
  bool badge_shown = false;
  bool awake_requested = false;
};

// The icon exists and a tray shows it now. Called with the mutex held.
inline bool tray_icon_shown(const Tray& tray) { return tray.icon_shown && tray.icon && tray.icon->shown(); }

}  // namespace uvo
