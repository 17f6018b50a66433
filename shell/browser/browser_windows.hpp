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
  std::optional<bool> is_visible(const std::string& label) override;
  std::optional<bool> is_minimized(const std::string& label) override;
  // A server cannot raise or hide a browser's tab: only focusing is asked of the page.
  bool show(const std::string&) override { return false; }
  bool hide(const std::string&) override { return false; }
  bool unminimize(const std::string&) override { return false; }
  bool set_focus(const std::string& label) override;
  bool close(const std::string&) override { return false; }
  // The tabs whose pages are connected. Their sizes, states and pictures stay in the browser.
  std::vector<std::string> labels() override { return events_.windows(); }
  void set_webview_visible(const std::string&, bool) override {}
  std::expected<void, std::string> create_window(const WindowConfig& config,
                                                 const std::string& opener) override;

 private:
  EventHub& events_;
};

}  // namespace uvo
