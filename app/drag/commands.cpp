#include "app/drag/commands.hpp"

#include <sys/stat.h>

#include "shell/command.hpp"

namespace uvo {
namespace {

// Only absolute paths that exist (links followed) go into the drag, in request order.
std::vector<std::string> draggable(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    struct stat st {};
    if (path.starts_with('/') && ::stat(path.c_str(), &st) == 0) kept.push_back(path);
  }
  return kept;
}

// Answers before the drag begins; what the user does with it is not reported.
Result<void> drag_out(App& app, CallingWindow window, std::vector<std::string> paths) {
  std::vector<std::string> kept = draggable(paths);
  if (kept.empty()) return {};
  WindowManager* windows = app.window_manager();
  if (!windows) return fail("dragOut", "this shell has no windows");
  if (auto started = windows->drag_files_out(window.label, std::move(kept)); !started)
    return fail("dragOut", started.error());
  return {};
}

}  // namespace

void bind_drag_commands(CommandTable& table) {
  table.bind("drag_out", command(&drag_out, "paths"));
}

}  // namespace uvo
