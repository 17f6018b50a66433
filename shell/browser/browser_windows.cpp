#include "shell/browser/browser_windows.hpp"

#include <algorithm>

#include "core/json/dump.hpp"
#include "core/json/read.hpp"

namespace uvo {

bool BrowserWindows::has_window(const std::string& label) {
  auto windows = events_.windows();
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

std::optional<bool> BrowserWindows::is_visible(const std::string& label) {
  if (!has_window(label)) return std::nullopt;
  return true;
}

std::optional<bool> BrowserWindows::is_minimized(const std::string& label) {
  if (!has_window(label)) return std::nullopt;
  return false;
}

bool BrowserWindows::set_focus(const std::string& label) {
  if (!has_window(label)) return false;
  events_.emit(EventTarget::to(label), "uvo:focus-window", "null");
  return true;
}

std::expected<void, std::string> BrowserWindows::create_window(const WindowConfig& config,
                                                               const std::string& opener) {
  if (!has_window(opener)) return std::unexpected("the opening tab is not connected");
  Json payload{{"label", config.label}, {"title", config.title}, {"url", "/?window=" + config.label}};
  events_.emit(EventTarget::to(opener), "uvo:open-tab", dump_json(payload));
  return {};
}

}  // namespace uvo
