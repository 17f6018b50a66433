#pragma once
// The tray icon and its menu as the front end configures them (tray_configure), with the
// keep-awake request and the power sweep that follow each configuration.

#include <string>

#include "app/state/tray.hpp"
#include "core/error/command_error.hpp"

namespace uvo {

class App;
class CommandTable;

struct TrayOptions {
  bool minimize_to_tray = false;
  bool close_to_tray = false;
  std::string power;
  bool keep_awake_with_mcp = false;
  bool mcp_running = false;
  bool remote_control = false;
  TrayLabels labels;
};

Result<void> configure_tray(App& app, TrayOptions options);
void on_tray_menu(App& app, const std::string& id);
void on_tray_click(App& app);

// tray_configure.
void bind_tray_commands(CommandTable& table);

}  // namespace uvo
