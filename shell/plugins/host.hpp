#pragma once
// What the shell's plugin commands ("plugin:<plugin>|<command>") need of the transport that owns
// the windows: window operations, native file dialogs, restart, window-state saving. The desktop
// shell implements it with GTK; browser mode with what a browser tab can do.

#include <string_view>

#include "shell/invocation.hpp"

namespace uvo {

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Runs an admitted plugin command of the plugins "window", "webview", "dialog", "process",
  // "window-state" (and any other the router does not serve itself) for invocation.window, and
  // answers the invocation exactly once (now or later, from any thread). Called on the main loop.
  // Answer Reply::bridge_text("Command <name> not found") for a command it does not implement.
  //
  // What the page sends (ui/src/shell/index.ts), as the JSON arguments record:
  //   window|<op>          {"label": <calling window>, ...the op's own arguments}
  //   dialog|open          {"options": {"multiple": bool, "directory": bool, "title": text|null}}
  //                        answer null (cancelled), a path, or a list of paths
  //   dialog|save          {"options": {"title": text|null, "defaultPath": text|null}}
  //                        answer null (cancelled) or the path
  virtual void plugin_call(Invocation& invocation, std::string_view plugin,
                           std::string_view command) = 0;
};

}  // namespace uvo
