/*
 * Applies the tray settings sent by the front end and answers clicks on the icon and its menu.
 * configure_tray records the settings in the shared Tray state under its mutex, makes or drops the
 * icon, updates badge and keep-awake, then releases the lock and sets whether out-of-sight pages
 * draw. The icon's callbacks lead to on_tray_click and on_tray_menu, which show or hide windows or
 * emit events for the pages to act on.
 */
#include "app/tray/commands.hpp"

#include "app/command_table.hpp"
#include "app/state/tray.hpp"
#include "app/startup/windows.hpp"
#include "app/tray/badge.hpp"
#include "app/tray/keep_awake.hpp"
#include "core/json/record.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/windows.hpp"

namespace uvo {
namespace {

struct LabelsDto {
  TrayLabels labels;
  static std::expected<LabelsDto, std::string> read(const Json& v) {
    LabelsDto d;
    JsonRecord r(v, "struct Labels", {5, 5});
    r.required("open", d.labels.open).required("startMcp", d.labels.startMcp).required("stopMcp", d.labels.stopMcp)
        .required("exit", d.labels.exit).required("tooltip", d.labels.tooltip);
    return r.finish(std::move(d));
  }
};

// "on" and "off" decide alone; every other text, such as "auto", follows the MCP server: running
// gives false, so hidden pages keep drawing.
bool saves_power(const Tray& tray) {
  return tray.power == "on" ? true : tray.power == "off" ? false : !tray.mcp_running;
}

void show_from_tray(App& app, const std::string& label) {
  WindowManager* windows = app.window_manager();
  if (!windows) return;
  windows->set_webview_visible(label, true);
  // Out of its minimized state first: a window minimized into the tray would otherwise be
  // mapped minimized again, and stay off the screen.
  windows->unminimize(label);
  windows->show(label);
  windows->set_focus(label);
}

// The focused label counts only if the window manager has such a window; otherwise the first
// listed window is taken, and with no windows there is no target.
std::optional<std::string> target_window(App& app) {
  WindowManager* windows = app.window_manager();
  if (!windows) return std::nullopt;
  std::string label = focused_window_label(app);
  if (windows->has_window(label)) return label;
  auto all = windows->labels();
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace

void on_tray_click(App& app) {
  auto target = target_window(app);
  if (!target) return;
  WindowManager* windows = app.window_manager();
  auto visible = windows->is_visible(*target);
  // Unknown visibility counts as hidden, but an unknown minimized state as not minimized.
  if (!visible || !*visible || windows->is_minimized(*target).value_or(false)) {
    show_from_tray(app, *target);
    return;
  }
  // Only a focused window is hidden; one that is visible behind others is brought forward instead.
  if (windows->is_focused(*target).value_or(false)) tray_hide(app, *target);
  else show_from_tray(app, *target);
}

void on_tray_menu(App& app, const std::string& id) {
  if (id == "tray-mcp") {
    // Nothing is switched here: the state and the menu text change when configure_tray is called
    // with the new mcp_running.
    app.events().emit(EventTarget::to("main"), "tray-mcp-toggle", "null");
  } else if (id == "tray-open") {
    if (auto target = target_window(app)) show_from_tray(app, *target);
  } else if (id == "tray-exit") {
    // The windows are brought back before the event goes out, so a page answering it is not left
    // in a hidden window.
    if (WindowManager* windows = app.window_manager())
      for (const auto& label : windows->labels()) show_from_tray(app, label);
    app.events().emit(EventTarget::all(), "tray-exit", "null");
  }
}

Result<void> configure_tray(App& app, TrayOptions o) {
  bool minimizeToTray = o.minimize_to_tray, closeToTray = o.close_to_tray, mcpRunning = o.mcp_running;
  bool keepAwakeWithMcp = o.keep_awake_with_mcp, remoteControl = o.remote_control;
  Tray& tray = app.state<Tray>();
  bool page_visible;
  {
    std::unique_lock lock(tray.mutex);
    tray.minimize_to_tray = minimizeToTray;
    tray.power = std::move(o.power);
    tray.keep_awake_with_mcp = keepAwakeWithMcp;
    tray.mcp_running = mcpRunning;
    tray.remote_control = remoteControl;
    tray.labels = std::move(o.labels);
    // Bound to the stored labels because o.labels has just been moved from.
    const TrayLabels& l = tray.labels;
    // Remote control alone makes no icon; the badge then goes on the windows only.
    bool needed = minimizeToTray || closeToTray || mcpRunning;
    if (needed && !tray.icon) {
      const TrayFactory& factory = tray_factory();
      if (!factory) return fail("tray", "this shell has no tray");
      TrayIconSpec spec;
      spec.id = "uvo-code";
      spec.tooltip = l.tooltip;
      spec.image = app.config().default_icon;
      spec.menu = {{"tray-open", l.open}, {"tray-mcp", mcpRunning ? l.stopMcp : l.startMcp}, {"", ""}, {"tray-exit", l.exit}};
      // Both callbacks keep a reference to app, so app must outlive the icon.
      spec.on_menu = [&app](const std::string& id) { on_tray_menu(app, id); };
      spec.on_activate = [&app] { on_tray_click(app); };
      auto made = factory(std::move(spec));
      if (!made) return fail("tray", made.error());
      tray.icon = std::move(*made);
      tray.icon_shown = true;
      // The new icon starts with the plain image. With remote control on, clearing this makes the
      // comparisons below differ, so the badge is drawn even if the windows already had it.
      tray.badge_shown = false;
    } else if (!needed && tray.icon) {
      tray.icon.reset();
      tray.icon_shown = false;
      // A window hidden in a tray that is gone would be lost: every hidden one comes back.
      if (WindowManager* windows = app.window_manager())
        for (const auto& label : windows->labels())
          if (windows->is_visible(label) == std::optional<bool>(false)) show_from_tray(app, label);
    }
    if (remoteControl != tray.badge_shown && app.config().default_icon) {
      // Every window's own icon carries the badge too, so a remote-controlled window stands out.
      WindowIcon image = remoteControl ? badge_icon(*app.config().default_icon) : *app.config().default_icon;
      if (WindowManager* windows = app.window_manager())
        for (const auto& label : windows->labels()) windows->set_icon(label, image);
    }
    if (tray.icon) {
      tray.icon->set_label("tray-mcp", mcpRunning ? l.stopMcp : l.startMcp);
      tray.icon->set_tooltip(l.tooltip);
      if (remoteControl != tray.badge_shown && app.config().default_icon)
        tray.icon->set_image(remoteControl ? badge_icon(*app.config().default_icon) : *app.config().default_icon);
    }
    // Recorded only after both comparisons, for the windows and for the tray icon; setting it
    // between them would leave the tray image as it was.
    tray.badge_shown = remoteControl;
    bool awake = mcpRunning && keepAwakeWithMcp;
    // The last request is remembered, so repeating the same configuration does not call
    // apply_keep_awake again.
    if (awake != tray.awake_requested) {
      tray.awake_requested = awake;
      apply_keep_awake(awake);
    }
    // Worked out while the lock is held, since it reads tray.power and tray.mcp_running; the sweep
    // below needs only this copy.
    page_visible = !saves_power(tray);
  }
  // The page sweep: hidden and minimized windows draw or rest by the power mode.
  if (WindowManager* windows = app.window_manager()) {
    for (const auto& label : windows->labels()) {
      auto visible = windows->is_visible(label);
      // Unlike in on_tray_click, unknown visibility does not count as hidden here, so such a
      // window is left alone unless it is minimized.
      if (visible == std::optional<bool>(false) || windows->is_minimized(label).value_or(false))
        windows->set_webview_visible(label, page_visible);
    }
  }
  return {};
}

namespace {

Result<Json> tray_configure(App& app, bool minimizeToTray, bool closeToTray, std::string power, bool keepAwakeWithMcp,
                            bool mcpRunning, bool remoteControl, LabelsDto labels) {
  // The values fill TrayOptions in member order. Five of them are bools, so two swapped ones would
  // still compile.
  auto done = configure_tray(app, {minimizeToTray, closeToTray, std::move(power), keepAwakeWithMcp, mcpRunning,
                                   remoteControl, std::move(labels.labels)});
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

}  // namespace

void bind_tray_commands(CommandTable& table) {
  // The names stand in the order of tray_configure's parameters after app; change both together.
  table.bind("tray_configure", command(&tray_configure, "minimizeToTray", "closeToTray", "power", "keepAwakeWithMcp",
                                       "mcpRunning", "remoteControl", "labels"));
}

}  // namespace uvo
