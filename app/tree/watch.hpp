#pragma once
// The file tree's folder watching: one debounced recursive watcher per window, reporting the
// changed folders to that window only as "tree-changed".

#include <string>
#include <vector>

#include "app/state/watching.hpp"
#include "core/error/command_error.hpp"
#include "platform/inotify_watcher.hpp"

namespace uvo {

class App;

// Makes the window's watcher on first use, then watches exactly `roots` (failures to watch a
// root are silent; the root still counts as asked for).
Result<void> watch_roots(App& app, Watching& watching, const std::string& window,
                         const std::vector<std::string>& roots);

// The folders a batch names, first met first, each once: the parent of every path, or the
// folder itself for a rescan. Empty when nothing is to be reported.
std::vector<std::string> changed_folders(const std::vector<WatchChange>& batch);

// When a window is destroyed: its watcher stops (after the state's lock is released).
void drop_window_watcher(Watching& watching, const std::string& window);

}  // namespace uvo
