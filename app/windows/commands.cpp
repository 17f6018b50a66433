/*
 * Serves two window commands: one reads the caller's key back from its label, the other checks a
 * key, copies the main window's configuration and posts the open-or-raise step to the main loop.
 * The command then blocks on a future for the outcome, so it must not run on the loop's own
 * thread.
 */
#include "app/windows/commands.hpp"

#include <future>

#include "shell/command.hpp"

namespace uvo {
namespace {

// Spelled-out ASCII ranges keep the test independent of the locale, so the bytes of a UTF-8 letter
// are refused.
bool valid_window_key(const std::string& key) {
  if (key.empty() || key.size() > 60) return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string window_key(CallingWindow window) {
  return window.label.starts_with("w-") ? window.label.substr(2) : window.label;
}

// Window work belongs to the main loop; this task waits for its verdict there.
Result<void> window_open(App& app, CallingWindow caller, std::string key, std::string title) {
  if (!valid_window_key(key)) return fail("window", "bad window key " + key);
  WindowManager* windows = app.window_manager();
  MainLoop* loop = app.main_loop();
  if (!windows || !loop) return fail("window", "this shell cannot open windows");
  // The prefix is what window_key strips again: p-1a2b becomes w-p-1a2b and back, while main stays
  // as it is.
  std::string label = key == "main" ? "main" : "w-" + key;
  WindowConfig config = app.config().main_window;
  config.label = label;
  config.title = title;
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto verdict = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = verdict->get_future();
  loop->post([windows, config, verdict, opener = caller.label] {
    if (windows->has_window(config.label)) {
      windows->bring_forward(config.label);
      verdict->set_value({});
    } else {
      verdict->set_value(windows->create_window(config, opener));
    }
  });
  try {
    auto result = answer.get();
    if (!result) return fail("window", result.error());
  } catch (const std::future_error&) {
    // The main loop ended before it reached the request.
    return fail("window", "the application is closing");
  }
  return {};
}

}  // namespace

void bind_window_commands(CommandTable& table) {
  table.bind("window_key", command(&window_key));
  table.bind("window_open", command(&window_open, "key", "title"));
}

}  // namespace uvo
