#pragma once
// What commands and the start-up handlers need of the shell's windows. The desktop shell
// implements it with real windows; browser mode with the tabs whose push sockets are attached.
// Called on the main loop. Each operation may fail (false or empty) without harm.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/config.hpp"

namespace uvo {

// What the shell reports of its windows. Minimizing and restoring arrive as Resized (GTK reports
// them as window-state changes).
enum class WindowEventKind { FocusGained, FocusLost, Destroyed, Resized };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual bool has_window(const std::string& label) = 0;
  virtual std::optional<bool> is_visible(const std::string& label) = 0;
  virtual std::optional<bool> is_minimized(const std::string& label) = 0;
  virtual bool show(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool set_focus(const std::string& label) = 0;
  // The same request as the window's close button (the front end's close handling runs).
  virtual bool close(const std::string& label) = 0;
  // A hidden page stops drawing.
  virtual void set_webview_visible(const std::string& label, bool visible) = 0;
  // Creates the window hidden; the error text says why it could not. `opener` is the window
  // that asked (browser mode opens the new window as a tab of the opener's browser).
  virtual std::expected<void, std::string> create_window(const WindowConfig& config,
                                                         const std::string& opener) = 0;
  // Starts an operating-system drag of these files (absolute paths that exist) from the window,
  // on the main loop's next turn; answers at once. The error text says why no drag can start.
  virtual std::expected<void, std::string> drag_files_out(const std::string& label,
                                                          std::vector<std::string> paths) {
    (void)label;
    (void)paths;
    return std::unexpected("files can be dragged out only from the desktop window");
  }

  // What agents' window tools ask of a window (the MCP server). A shell that cannot answer keeps
  // these defaults: unknown, or refused.
  virtual std::vector<std::string> labels() { return {}; }
  virtual std::optional<std::string> title(const std::string&) { return std::nullopt; }
  virtual std::optional<bool> is_maximized(const std::string&) { return std::nullopt; }
  virtual std::optional<bool> is_fullscreen(const std::string&) { return std::nullopt; }
  virtual std::optional<bool> is_focused(const std::string&) { return std::nullopt; }
  // The client area in device pixels.
  virtual std::optional<std::pair<int, int>> inner_size(const std::string&) { return std::nullopt; }
  virtual std::optional<double> scale_factor(const std::string&) { return std::nullopt; }
  virtual bool minimize(const std::string&) { return false; }
  virtual bool maximize(const std::string&) { return false; }
  virtual bool unmaximize(const std::string&) { return false; }
  virtual bool set_fullscreen(const std::string&, bool) { return false; }
  // The window's own icon (title bar, task switcher).
  virtual bool set_icon(const std::string&, const WindowIcon&) { return false; }
  // Stores the windows' placement as the window-state persistence does at exit.
  virtual void save_window_state() {}
  // An image of a rectangle of the page (CSS pixels), drawn at `scale` times the device pixels,
  // as base64 text of a PNG or a JPEG (quality 82). `done` runs once, on the main loop.
  struct Snapshot {
    double x = 0, y = 0, width = 0, height = 0, scale = 1;
    bool png = false;
  };
  // Whether `snapshot` can answer at all (only a shell that draws the page itself can).
  virtual bool takes_snapshots() const { return false; }
  virtual void snapshot(const std::string& label, const Snapshot& request,
                        std::function<void(std::expected<std::string, std::string>)> done) {
    (void)label;
    (void)request;
    done(std::unexpected("this shell cannot take pictures of its windows"));
  }

  // Unminimize, show and focus, ignoring what fails.
  void bring_forward(const std::string& label) {
    unminimize(label);
    show(label);
    set_focus(label);
  }
};

}  // namespace uvo
