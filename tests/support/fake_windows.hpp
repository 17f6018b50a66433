#pragma once
// A window manager for tests of the window handlers: windows as the test sets them up, every
// operation recorded as a line.

#include <map>
#include <string>
#include <vector>

#include "shell/windows.hpp"

namespace uvo::testing_support {

using Calls = std::vector<std::string>;

// Windows as the tests set them up; every operation is recorded.
class FakeWindows : public WindowManager {
 public:
  struct Win {
    bool visible = true;
    bool minimized = false;
  };
  std::map<std::string, Win> windows;
  Calls calls;

  bool has_window(const std::string& l) override { return windows.contains(l); }
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& [label, win] : windows) out.push_back(label);
    return out;
  }
  bool exists(const std::string& l) { return windows.contains(l); }
  std::expected<void, std::string> create_window(const WindowConfig& c, const std::string&) override {
    windows[c.label] = Win{false, false};
    return {};
  }
  std::optional<bool> is_visible(const std::string& l) override {
    if (!exists(l)) return std::nullopt;
    return windows[l].visible;
  }
  std::optional<bool> is_minimized(const std::string& l) override {
    if (!exists(l)) return std::nullopt;
    return windows[l].minimized;
  }
  bool show(const std::string& l) override {
    if (exists(l)) windows[l].visible = true;
    return record("show " + l);
  }
  bool hide(const std::string& l) override {
    if (exists(l)) windows[l].visible = false;
    return record("hide " + l);
  }
  bool unminimize(const std::string& l) override {
    if (exists(l)) windows[l].minimized = false;
    return record("unminimize " + l);
  }
  bool set_focus(const std::string& l) override { return record("focus " + l); }
  bool close(const std::string& l) override { return record("close " + l); }
  // The icon as the red byte of a pixel inside the badge's dot (row h/4, column 5w/8).
  bool set_icon(const std::string& l, const WindowIcon& icon) override {
    size_t at = (size_t(icon.height / 4) * icon.width + icon.width * 5 / 8) * 4;
    return record("icon " + l + " " + std::to_string(icon.rgba.size() > at ? uint8_t(icon.rgba[at]) : 0));
  }
  void set_webview_visible(const std::string& l, bool v) override {
    record("webview " + l + (v ? " on" : " off"));
  }

 private:
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return true;
  }
};

}  // namespace uvo::testing_support
