/*
 * Runs the MCP tools that list, bind, reshape and photograph the editor's windows. Window queries
 * here go through on_window_loop, and a missing answer is read as no window or no size. A change
 * of state follows one path: ask the shell, wait for the flags to show it, wait for the size to
 * hold still, then have the page confirm through forward_to_window that it has painted. The
 * screenshot uses the flag and paint waits, and afterwards puts a window it had to show back as it
 * was.
 */
#include "app/mcp/window_tools.hpp"

#include <chrono>
#include <cmath>

#include "app/mcp/screenshot.hpp"
#include "app/mcp/window_calls.hpp"
#include "app/startup/windows.hpp"
#include "core/json/dump.hpp"

namespace uvo {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStateWait = std::chrono::seconds(30);
// Not every change of a window is reported (showing one is not), so a waiter also looks again
// this often.
constexpr auto kRecheck = std::chrono::milliseconds(250);
constexpr const char* kNotReached = "The window did not reach that state (the system refused or is busy).";

std::string in_backquotes(const std::string& s) { return "`" + s + "`"; }

struct Flags {
  bool exists = false, visible = false, minimized = false, maximized = false, fullscreen = false,
       focused = false;
};

// Reads the flags in one call on the main loop, so they belong to the same moment. The label is
// captured by value because on_window_loop may give up while the call is still queued, which can
// then run after this function has returned. No answer gives the same default Flags as an absent
// window.
Flags flags_of(App& app, const std::string& label) {
  return on_window_loop<Flags>(app, [label](WindowManager& w) {
           Flags f;
           f.exists = w.has_window(label);
           if (!f.exists) return f;
           f.visible = w.is_visible(label).value_or(false);
           f.minimized = w.is_minimized(label).value_or(false);
           f.maximized = w.is_maximized(label).value_or(false);
           f.fullscreen = w.is_fullscreen(label).value_or(false);
           f.focused = w.is_focused(label).value_or(false);
           return f;
         }).value_or(Flags{});
}

// The inner size in CSS pixels, halves rounded away from zero; null when unknown.
json logical_size(App& app, const std::string& label) {
  struct Size {
    std::optional<std::pair<int, int>> inner;
    double scale = 1.0;
  };
  auto size = on_window_loop<Size>(app, [label](WindowManager& w) {
    return Size{w.inner_size(label), w.scale_factor(label).value_or(1.0)};
  });
  // Two things can be absent: the outer value when the main loop gave no answer, the inner one
  // when the manager has no size for the label.
  if (!size || !size->inner) return nullptr;
  // 1501 pixels at scale 2 are 750.5 and become 751. A scale of 0 would divide to infinity or NaN,
  // which the check below turns into null, since casting it to int64_t is undefined.
  double width = std::round(size->inner->first / size->scale);
  double height = std::round(size->inner->second / size->scale);
  if (!std::isfinite(width) || !std::isfinite(height)) return nullptr;
  return {{"width", static_cast<int64_t>(width)}, {"height", static_cast<int64_t>(height)}};
}

// Waits until `reached` holds, woken by every reported window change.
bool wait_for_state(App& app, const std::string& label, bool (*reached)(const Flags&)) {
  auto deadline = Clock::now() + kStateWait;
  for (;;) {
    // The generation is read before the flags. A change that comes after the flags were read has
    // then already moved the count past seen, so wait_past returns at once instead of sleeping
    // through it.
    uint64_t seen = window_change_signal().generation();
    if (reached(flags_of(app, label))) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    window_change_signal().wait_past(seen, std::min<std::chrono::milliseconds>(left, kRecheck));
  }
}

// The window manager tells the new state before the new size: the state of a window that was
// maximized and then minimized reads restored while its size is still the maximized one. The
// size the page must reach is the one that holds still for a moment (at most a few seconds).
void wait_size_settled(App& app, const std::string& label) {
  constexpr auto kStill = std::chrono::milliseconds(300);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  json last = logical_size(app, label);
  auto since = Clock::now();
  // Each change restarts the 300 ms: a size that changes 200 ms in is accepted at 500 ms at the
  // earliest. A window without a size compares null to null and so counts as still.
  while (Clock::now() < deadline && Clock::now() - since < kStill) {
    uint64_t seen = window_change_signal().generation();
    window_change_signal().wait_past(seen, std::chrono::milliseconds(50));
    json now = logical_size(app, label);
    if (now != last) {
      last = std::move(now);
      since = Clock::now();
    }
  }
}

// Returns the failure text, or nothing once the page has answered. The size is measured now and
// sent along as the one expected, so a caller that has just resized the window settles the size
// first.
std::optional<std::string> wait_painted(App& app, McpShared& shared, const std::string& label) {
  bool exists = on_window_loop<bool>(app, [label](WindowManager& w) { return w.has_window(label); }).value_or(false);
  if (!exists) return "No window " + in_backquotes(label) + ".";
  auto painted = forward_to_window(app, shared, label, "__painted", {{"expect", logical_size(app, label)}}, 40);
  if (!painted) return painted.error();
  return std::nullopt;
}

// Undoes what tool_screenshot did to show the window. The window may have been closed meanwhile,
// so its existence is asked again in the same main-loop call that acts on it.
void restore_after_capture(App& app, const std::string& label, bool was_minimized, bool was_hidden) {
  if (!was_minimized && !was_hidden) return;
  on_window_loop<bool>(app, [=](WindowManager& w) {
    if (!w.has_window(label)) return false;
    if (was_minimized) w.minimize(label);
    if (was_hidden) w.hide(label);
    return true;
  });
}

struct Action {
  const char* name;
  bool (*run)(WindowManager&, const std::string&);  // false: the window refused
  bool (*reached)(const Flags&);
};

// The && in run stops at the first refusal; reached is what wait_for_state then polls. Unminimize
// comes first where the window must end up on screen. For focus it is enough that the window is
// visible and not minimized, whether or not it got the focus.
const Action kActions[] = {
    {"maximize", [](WindowManager& w, const std::string& l) { return w.unminimize(l) && w.maximize(l); },
     [](const Flags& f) { return f.maximized && !f.minimized; }},
    {"minimize", [](WindowManager& w, const std::string& l) { return w.minimize(l); },
     [](const Flags& f) { return f.minimized || !f.visible; }},
    {"restore",
     [](WindowManager& w, const std::string& l) {
       return w.unminimize(l) && w.set_fullscreen(l, false) && w.unmaximize(l);
     },
     [](const Flags& f) { return !f.maximized && !f.minimized && !f.fullscreen; }},
    {"fullscreen", [](WindowManager& w, const std::string& l) { return w.unminimize(l) && w.set_fullscreen(l, true); },
     [](const Flags& f) { return f.fullscreen; }},
    {"exit_fullscreen", [](WindowManager& w, const std::string& l) { return w.set_fullscreen(l, false); },
     [](const Flags& f) { return !f.fullscreen; }},
    {"focus", [](WindowManager& w, const std::string& l) { return w.unminimize(l) && w.show(l) && w.set_focus(l); },
     [](const Flags& f) { return f.visible && !f.minimized; }},
};

}  // namespace

ToolOutcome tool_list_windows(App& app, const std::string& target) {
  auto entries = on_window_loop<json>(app, [target](WindowManager& w) {
    json list = json::array();
    for (const auto& label : w.labels())
      list.push_back({{"window", label}, {"title", w.title(label).value_or("")}, {"inUse", label == target}});
    return list;
  });
  return tool_text_result(dump_json(entries.value_or(json::array())), false);
}

ToolOutcome tool_use_window(App& app, McpShared& shared, const json& args,
                            const std::optional<std::string>& session) {
  std::string window = args.is_object() && args.contains("window") && args["window"].is_string()
                           ? args["window"].get<std::string>()
                           : "";
  bool exists = on_window_loop<bool>(app, [window](WindowManager& w) { return w.has_window(window); }).value_or(false);
  if (!exists) return tool_text_result("No window " + in_backquotes(window) + ". Use list_windows.", true);
  // A call without a session stores nothing. The lock is taken after the main loop has answered,
  // so it is not held during that wait.
  if (session) {
    std::lock_guard lock(shared.sessions_mutex);
    shared.session_windows[*session] = window;
  }
  // Only the JSON value true asks for the focus; a string or a number does not. A refusal by the
  // shell does not change the result.
  if (args.contains("focus") && args["focus"] == true)
    on_window_loop<bool>(app, [window](WindowManager& w) {
      w.unminimize(window);
      w.set_focus(window);
      return true;
    });
  return tool_text_result("Now driving window " + in_backquotes(window) + ".", false);
}

ToolOutcome tool_window_state(App& app, McpShared& shared, const json& args, const std::string& target) {
  if (!flags_of(app, target).exists) return tool_text_result("No window " + in_backquotes(target) + ".", true);
  std::string action = args.is_object() && args.contains("action") && args["action"].is_string()
                           ? args["action"].get<std::string>()
                           : "";
  if (!action.empty()) {
    const Action* found = nullptr;
    for (const auto& a : kActions)
      if (action == a.name) found = &a;
    if (!found) return tool_text_result("Unknown action " + in_backquotes(action) + ".", true);
    bool done = on_window_loop<bool>(app, [found, target](WindowManager& w) { return found->run(w, target); })
                    .value_or(false);
    if (!done) return tool_text_result("The window refused: the shell cannot do that to this window.", true);
    if (!wait_for_state(app, target, found->reached)) return tool_text_result(kNotReached, true);
    // A minimized window has no page on screen to repaint, so minimize goes straight to the
    // report. For the others the state is saved last, once size and page are ready; a failed paint
    // returns before that.
    if (action != "minimize") {
      wait_size_settled(app, target);
      if (auto failed = wait_painted(app, shared, target)) return tool_text_result(*failed, true);
      on_window_loop<bool>(app, [](WindowManager& w) {
        w.save_window_state();
        return true;
      });
    }
  }
  Flags f = flags_of(app, target);
  json size = logical_size(app, target);
  json report{{"window", target},       {"maximized", f.maximized}, {"minimized", f.minimized},
              {"fullscreen", f.fullscreen}, {"focused", f.focused},
              {"width", size.is_null() ? json() : size["width"]},
              {"height", size.is_null() ? json() : size["height"]}};
  return tool_text_result(dump_json(report), false);
}

ToolOutcome tool_screenshot(App& app, McpShared& shared, const json& args, const std::string& target) {
  std::string area = args.is_object() && args.contains("area") && args["area"].is_string()
                         ? args["area"].get<std::string>()
                         : "window";
  bool png = args.is_object() && args.contains("format") && args["format"] == "png";

  Flags before = flags_of(app, target);
  // The test of exists matters: the default Flags of an absent window has visible false and would
  // otherwise pass for hidden.
  bool was_minimized = before.exists && before.minimized;
  bool was_hidden = before.exists && !before.visible;
  if (was_minimized || was_hidden) {
    on_window_loop<bool>(app, [=](WindowManager& w) {
      w.set_webview_visible(target, true);
      if (was_hidden) w.show(target);
      if (was_minimized) w.unminimize(target);
      return true;
    });
    // Once the window has been shown, each way out calls restore_after_capture first, so a failure
    // also leaves it minimized or hidden as before.
    if (!wait_for_state(app, target, [](const Flags& f) { return f.visible && !f.minimized; })) {
      restore_after_capture(app, target, was_minimized, was_hidden);
      return tool_text_result(kNotReached, true);
    }
    if (auto failed = wait_painted(app, shared, target)) {
      restore_after_capture(app, target, was_minimized, was_hidden);
      return tool_text_result(*failed, true);
    }
  }

  std::optional<Rect> rect;
  if (area != "window") {
    auto answer = forward_to_window(app, shared, target, "__rect", {{"area", area}}, 10);
    // Starts as a failure, so a window that did not answer and an answer that is no rectangle end
    // in the same message.
    std::expected<Rect, std::string> read = std::unexpected("");
    if (answer) read = Rect::read(Json(*answer));
    if (!read) {
      restore_after_capture(app, target, was_minimized, was_hidden);
      return std::unexpected("Area " + in_backquotes(area) + " is not on screen.");
    }
    rect = *read;
  }
  // The window goes back only after the picture is taken, but before the error check, so a failed
  // capture restores it too.
  auto image = capture_screenshot(app, target, rect, png);
  restore_after_capture(app, target, was_minimized, was_hidden);
  if (!image) return std::unexpected(image.error().message);
  return json{{"content", json::array({{{"type", "image"}, {"data", std::move(*image)},
                                        {"mimeType", png ? "image/png" : "image/jpeg"}}})},
              {"isError", false}};
}

}  // namespace uvo
