#pragma once
// Windows in browser mode are tabs: a window exists while its tab's push socket is attached; a new
// one is opened by the opener's page, which receives "uvo:open-tab" with the address to open.

#include "shell/events.hpp"
#include "shell/windows.hpp"

namespace uvo {

class BrowserWindows : public WindowManager {
 public:
  explicit BrowserWindows(EventHub& events) : events_(events) {}
  bool has_window(const std::string& label) override;
  void bring_forward(const std::string& label) override;
  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 const std::string& opener) override;

 private:
  EventHub& events_;
};

}  // namespace uvo
