/*
 * Keeps no window state: labels are looked up in the event hub on each call, and actions are
 * events asking a page to act.
 */
#include "shell/browser/browser_windows.hpp"

#include <algorithm>

#include "core/json/dump.hpp"
#include "core/json/read.hpp"

namespace uvo {

bool BrowserWindows::has_window(const std::string& label) {
  auto windows = events_.windows();
  return std::find(windows.begin(), windows.end(), label) != windows.end();
}

void BrowserWindows::bring_forward(const std::string& label) {
  events_.emit(EventTarget::to(label), "uvo:focus-window", "null");
}

std::expected<void, std::string> BrowserWindows::create_window(const WindowConfig& config,
                                                               const std::string& opener) {
  if (!has_window(opener)) return std::unexpected("the opening tab is not connected");
  Json payload{{"label", config.label}, {"title", config.title}, {"url", "/?window=" + config.label}};
  events_.emit(EventTarget::to(opener), "uvo:open-tab", dump_json(payload));
  // Success means the request was emitted, not that the new tab has opened or attached.
  return {};
}

}  // namespace uvo
