#pragma once
// The start-up handlers' view of the shell's windows and the events the shells report: focus,
// destruction, size changes (minimizing and restoring arrive as size changes; GTK's window-state
// changes are reported as Resized), the native menu, and the end of the run. Both shells call
// these on the main loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace uvo {


void on_window_event(App& app, const WindowEvent& event);
void on_menu_event(App& app, std::string_view item_id);

enum class RunEvent { Exit };
// At exit: the language servers are stopped and waited for, then the agent tools killed.
void on_run_event(App& app, RunEvent event);

// The owners of per-window resources (folder watchers, terminals) register what ends a
// window's share; run when the window is destroyed, after no state lock is held.
void add_window_closed_hook(std::function<void(App&, const std::string& label)> hook);

// Hides the window to the tray, only while the tray icon exists; with power saving its page is
// made invisible too. Also what minimizing to the tray does. Answers whether it hid the window.
bool tray_hide(App& app, const std::string& label);

// The label of the window that last gained focus while it still exists, else "main".
std::string focused_window_label(App& app);

// Wakes everybody waiting for a change of the windows (sizes, minimizing).
class ChangeSignal {
 public:
  void notify_all();
  uint64_t generation();
  // True when the generation moved past `seen` within the time.
  bool wait_past(uint64_t seen, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
};

ChangeSignal& window_change_signal();

// Wait markers this editor was given (its own command line, later starts); released at exit.
void remember_wait_token(const std::string& token);

}  // namespace uvo
