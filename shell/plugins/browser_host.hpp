#pragma once
// The ShellHost of browser mode: a browser tab has no native window or dialog, so window
// operations do nothing (the page acts on its own tab), getters answer null, and native file
// dialogs and restarting are refused with a clear failure (the page offers its own picker).

#include "shell/plugins/host.hpp"

namespace uvo {

class BrowserShellHost final : public ShellHost {
 public:
  void plugin_call(Invocation& invocation, std::string_view plugin,
                   std::string_view command) override;
};

}  // namespace uvo
