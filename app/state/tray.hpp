#pragma once
// State object Tray: the tray options from the front end and whether the tray icon exists.

#include <mutex>
#include <string>

namespace uvo {

struct Tray {
  std::mutex mutex;
  bool minimize_to_tray = false;
  std::string power = "auto";  // "auto", "on" or "off": power saving of minimized windows
  bool mcp_running = false;
  bool icon_shown = false;
};

}  // namespace uvo
