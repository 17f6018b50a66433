#include "app/startup/windows.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "app/mcp/tools.hpp"
#include "app/startup/wait_mode.hpp"
#include "app/state/clis.hpp"
#include "app/state/focus.hpp"
#include "app/state/servers.hpp"
#include "app/state/terminals.hpp"
#include "app/state/tray.hpp"

namespace uvo {
namespace {

struct Hooks {
  std::mutex mutex;
  std::vector<std::function<void(App&, const std::string&)>> closed;
  std::vector<std::string> wait_tokens;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// "on": yes, "off": no, otherwise ("auto") while the MCP server does not need the page awake.
bool power_saving(const Tray& tray) {
  return tray.power == "on" ? true : tray.power == "off" ? false : !tray.mcp_running;
}

void on_resized(App& app, const std::string& label) {
  window_change_signal().notify_all();
  WindowManager* windows = app.window_manager();
  if (!windows || !windows->has_window(label)) return;
  bool to_tray, saving;
  {
    Tray& tray = app.state<Tray>();
    std::lock_guard lock(tray.mutex);
    to_tray = tray.minimize_to_tray && tray_icon_shown(tray);
    saving = power_saving(tray);
  }
  if (windows->is_minimized(label).value_or(false)) {
    if (to_tray) {
      tray_hide(app, label);
    } else if (saving) {
      windows->set_webview_visible(label, false);
    }
    return;
  }
  if (windows->is_visible(label).value_or(false)) windows->set_webview_visible(label, true);
}

}  // namespace

bool tray_hide(App& app, const std::string& label) {
  bool saving;
  {
    Tray& tray = app.state<Tray>();
    std::lock_guard lock(tray.mutex);
    // Without an icon a hidden window could never be brought back: it stays as it is.
    if (!tray_icon_shown(tray)) return false;
    saving = power_saving(tray);
  }
  WindowManager* windows = app.window_manager();
  if (!windows || !windows->has_window(label)) return false;
  windows->hide(label);
  if (saving) windows->set_webview_visible(label, false);
  return true;
}

void add_window_closed_hook(std::function<void(App&, const std::string&)> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().closed.push_back(std::move(hook));
}

void remember_wait_token(const std::string& token) {
  std::lock_guard lock(hooks().mutex);
  hooks().wait_tokens.push_back(token);
}

void on_window_event(App& app, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::FocusGained: {
      Focus& focus = app.state<Focus>();
      std::lock_guard lock(focus.mutex);
      focus.label = event.label;
      break;
    }
    case WindowEventKind::FocusLost:
      break;
    case WindowEventKind::Destroyed: {
      std::vector<std::function<void(App&, const std::string&)>> closed;
      {
        std::lock_guard lock(hooks().mutex);
        closed = hooks().closed;
      }
      for (auto& hook : closed) hook(app, event.label);
      break;
    }
    case WindowEventKind::Resized:
      on_resized(app, event.label);
      break;
  }
}

void on_menu_event(App& app, std::string_view item_id) {
  if (item_id != "quit") return;
  if (WindowManager* windows = app.window_manager(); windows && windows->has_window("main"))
    windows->close("main");
}

void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::Exit) return;
  // The loop has ended: MCP calls stop waiting on it before the slower stops below.
  app.state<Mcp>().shared->ending = true;
  // Language servers: taken out under the lock, stopped and waited for after it.
  for (auto& [id, server] : app.state<Servers>().take_all()) server->end();
  // Terminals: local shells killed, server shells closed.
  for (auto& terminal : app.state<Terminals>().take_all()) end_terminal(terminal);
  // The MCP server: no new connection, open ones ended, waiting tool calls closed.
  mcp_shutdown(app);
  // Agent tools: killed, not waited for.
  {
    Clis& clis = app.state<Clis>();
    std::lock_guard lock(clis.mutex);
    for (auto it = clis.tools.begin(); it != clis.tools.end(); it = clis.tools.erase(it)) {
      std::lock_guard tool_lock(it->second->mutex);
      it->second->child.close_stdin();
      it->second->child.kill_group();
    }
  }
  // A waiting process must not wait for an editor that is gone.
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(hooks().mutex);
    tokens.swap(hooks().wait_tokens);
  }
  for (const auto& token : tokens) release_wait_marker(token, temp_folder());
}

std::string focused_window_label(App& app) {
  std::optional<std::string> label;
  {
    Focus& focus = app.state<Focus>();
    std::lock_guard lock(focus.mutex);
    label = focus.label;
  }
  if (!label) return "main";
  if (WindowManager* windows = app.window_manager()) return windows->has_window(*label) ? *label : "main";
  // Browser mode: a window exists while its page is connected.
  for (const auto& w : app.events().windows())
    if (w == *label) return *label;
  return "main";
}

void ChangeSignal::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  cv_.notify_all();
}

uint64_t ChangeSignal::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool ChangeSignal::wait_past(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return generation_ > seen; });
}

ChangeSignal& window_change_signal() {
  static ChangeSignal signal;
  return signal;
}

}  // namespace uvo
