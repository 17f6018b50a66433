/*
 * Decides from fixed tables whether a window may call a plugin command; whatever the tables do not
 * list is refused. The command arrays are gathered into one table keyed by plugin name. A check
 * first judges the window's label, then splits the full name into plugin and command and searches
 * that plugin's array. The tables are compile-time constants, so checks share no mutable state and
 * need no setup or order of calls.
 */
#include "shell/plugins/acl.hpp"

#include <algorithm>

#include "core/text/excerpt.hpp"

namespace uvo {
namespace {

// Resolved from the grant: the default sets of app, event, image, menu, path, resources, tray,
// webview and window (its getters), twelve window operations, the open and save dialogs, restart,
// the updater's default set, and saving the window state. Nothing else; no message boxes, no
// exit, no hiding, moving or resizing a window, no restoring window state from the page.
constexpr std::string_view kAppCommands[] = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "version", "shell_version"};
constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kMenuCommands[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::string_view kPathCommands[] = {"basename", "dirname", "extname", "is_absolute",
                                              "join", "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kTrayCommands[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title", "set_tooltip", "set_visible"};
constexpr std::string_view kWebviewCommands[] = {"get_all_webviews", "internal_toggle_devtools",
                                                 "webview_position", "webview_size"};
constexpr std::string_view kWindowCommands[] = {
    // the default set: the getters
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
    "title",
    // one permission each
    "close", "destroy", "minimize", "request_user_attention", "set_background_color", "set_focus",
    "set_fullscreen", "set_theme", "set_title", "show", "start_dragging", "toggle_maximize"};
constexpr std::string_view kDialogCommands[] = {"open", "save"};
constexpr std::string_view kProcessCommands[] = {"restart"};
constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kWindowStateCommands[] = {"save_window_state"};

// A plugin's name and the half-open range [begin, end) of its command names. It borrows the array,
// which must outlive it, as the namespace-scope arrays above do.
struct Plugin {
  std::string_view name;
  const std::string_view* begin;
  const std::string_view* end;
};

// N is deduced from the array, so the end pointer follows the table when a name is added or
// removed: kDialogCommands gives N = 2 and end = commands + 2.
template <size_t N>
constexpr Plugin plugin(std::string_view name, const std::string_view (&commands)[N]) {
  return {name, commands, commands + N};
}

// An array above grants nothing until it is listed here. Plugin names must stay unique, because
// acl_admits decides on the first match and would not look at a second entry.
constexpr Plugin kPlugins[] = {
    plugin("app", kAppCommands),         plugin("event", kEventCommands),
    plugin("image", kImageCommands),     plugin("menu", kMenuCommands),
    plugin("path", kPathCommands),       plugin("resources", kResourcesCommands),
    plugin("tray", kTrayCommands),       plugin("webview", kWebviewCommands),
    plugin("window", kWindowCommands),   plugin("dialog", kDialogCommands),
    plugin("process", kProcessCommands), plugin("updater", kUpdaterCommands),
    plugin("window-state", kWindowStateCommands),
};

}  // namespace

// "main" must match in full, so "mainx" is refused, while "w-" is a prefix: "w-12", "w-a" and a
// bare "w-" pass.
bool acl_window_admitted(std::string_view window_label) {
  return window_label == "main" || window_label.starts_with("w-");
}

bool acl_admits(std::string_view command, std::string_view window_label) {
  // The prefix test must come before remove_prefix, which would otherwise cut characters from a
  // name that lacks the prefix.
  if (!acl_window_admitted(window_label) || !command.starts_with(kPluginPrefix)) return false;
  command.remove_prefix(kPluginPrefix.size());
  // The first bar ends the plugin's name, so "plugin:window|show|x" looks up "show|x" and is
  // refused. Without a bar there is no command to look up.
  size_t bar = command.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view plugin_name = command.substr(0, bar), name = command.substr(bar + 1);
  for (const Plugin& p : kPlugins)
    if (p.name == plugin_name) return std::find(p.begin, p.end, name) != p.end;
  return false;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + excerpt(command) + " not allowed by ACL";
}

size_t acl_admitted_count() {
  size_t n = 0;
  for (const Plugin& p : kPlugins) n += static_cast<size_t>(p.end - p.begin);
  return n;
}

}  // namespace uvo
