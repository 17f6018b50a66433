#pragma once
// The desktop transport: GTK windows, each holding a web view that loads uvo://localhost/.
//
//   uvo://localhost/<path>           the front end's files from the AssetSource, with the page's
//                                    policy header (a small built-in page when there is none)
//   POST uvo://localhost/__ipc/<c>   the call, into the same Dispatcher::route as browser mode:
//                                    JSON body, or raw bytes with content-type
//                                    application/octet-stream; 200 with the JSON or binary reply,
//                                    400 with a JSON failure. The calling window is the web view's
//                                    own label; requests from any other web view or page are
//                                    refused.
//   window.__uvo_push(batch)         pushes, in order, batched per main-loop turn: an array of
//                                    {event, payload}, {channel, seq, message} or
//                                    {channel, seq, bytes: "<base64>"}
//
// Before any page script, window.__UVO_SHELL__ = {kind: "desktop", label: "<label>",
// absentFonts: [the page's font families this system lacks]}. GTK and
// WebKit stay inside this folder; the header names none of their types.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"
#include "shell/dispatcher.hpp"
#include "shell/plugins/host.hpp"

namespace uvo {

class DesktopShell {
 public:
  struct Options {
    // The process's arguments, for restarting it.
    std::vector<std::string> args;
    // Test aid: page console messages go to stdout, and every window's first showing is
    // reported on stdout with a snapshot written into this folder. Empty: off.
    std::string probe_dir;
  };

  // Connects to the display, preferring X11. Call once, on the main thread, before anything
  // else of GTK; the error text says why no display could be opened.
  static std::expected<void, std::string> open_display();

  // The web engine's switches that it reads from the environment only. Call before any other
  // thread starts: setting the environment races with threads that read it. The first window's
  // load takes them out again, so that no program the editor starts inherits them.
  static void set_engine_switches();

  DesktopShell(App& app, Dispatcher& dispatcher, const AssetSource* assets, Options options);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Creates the window "main" (hidden until the page shows it) from the configuration, with
  // its saved state restored.
  std::expected<void, std::string> open_main_window();
  // Any other window; its page is the configuration's url under uvo://localhost/.
  std::expected<void, std::string> open_window(const WindowConfig& config);

  // The window operations, dialogs, restart and window-state saving for the plugin router.
  ShellHost& host();

  // Runs the GLib main loop until quit() or until the last window is gone; the quit code.
  int run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<WindowManager> windows_;
};

}  // namespace uvo
