#include "app/tree/watch.hpp"

#include <algorithm>
#include <string_view>

#include "app/state/search.hpp"
#include "core/ignore/ignore.hpp"
#include "core/json/dump.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"

namespace uvo {

namespace {

bool contains_path(const std::vector<std::string>& list, const std::string& path) {
  std::string n = normalize_watch_path(path);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& p) { return normalize_watch_path(p) == n; });
}

// Whether a batch can change the window's list of file names: an entry made, removed or renamed,
// a folder read again, or an ignore file written (the list leaves out what those ignore). A file
// written in place, as a log is all the time, changes no name.
bool changes_names(const std::vector<WatchChange>& batch) {
  for (const auto& change : batch) {
    if (change.kind != WatchChange::Kind::Modified) return true;
    for (const auto& path : change.paths) {
      std::string_view name = path;
      if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      if (is_ignore_file_name(name)) return true;
    }
  }
  return false;
}

void emit_tree_changed(App& app, const std::string& window, const std::vector<WatchChange>& batch) {
  auto folders = changed_folders(batch);
  if (folders.empty()) return;
  // Before the event: what the window asks once told finds the list gone.
  if (changes_names(batch)) app.state<Search>().drop_index(window);
  Json payload = Json::array();
  for (auto& f : folders) payload.push_back(f);
  app.events().emit(EventTarget::to(window), "tree-changed", dump_json(payload));
}

}  // namespace

std::vector<std::string> changed_folders(const std::vector<WatchChange>& batch) {
  std::vector<std::string> out;
  std::vector<std::string> seen;  // normalized forms of out
  for (const auto& change : batch) {
    for (const auto& path : change.paths) {
      std::string folder;
      if (change.kind == WatchChange::Kind::Rescan) {
        folder = path;
      } else {
        std::string p = normalize_watch_path(path);
        size_t slash = p.rfind('/');
        if (slash == std::string::npos || p == "/") continue;  // no parent
        folder = slash == 0 ? "/" : p.substr(0, slash);
      }
      std::string key = normalize_watch_path(folder);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      out.push_back(std::move(folder));
    }
  }
  return out;
}

Result<void> watch_roots(App& app, Watching& watching, const std::string& window,
                         const std::vector<std::string>& roots) {
  std::lock_guard lock(watching.mutex);
  auto it = watching.windows.find(window);
  if (it == watching.windows.end()) {
    auto watcher = InotifyWatcher::create({}, [&app, window](std::vector<WatchChange> batch) {
      emit_tree_changed(app, window, batch);
    });
    if (!watcher) return fail("io", watcher.error().text());
    it = watching.windows.emplace(window, WatchEntry{std::move(*watcher), {}}).first;
  }
  WatchEntry& entry = it->second;
  for (const auto& old : entry.roots)
    if (!contains_path(roots, old)) entry.watcher->unwatch(old);
  for (const auto& root : roots)
    if (!contains_path(entry.roots, root)) (void)entry.watcher->watch(root);
  entry.roots = roots;
  return {};
}

void drop_window_watcher(Watching& watching, const std::string& window) {
  std::unique_ptr<InotifyWatcher> stopped;
  {
    std::lock_guard lock(watching.mutex);
    auto it = watching.windows.find(window);
    if (it == watching.windows.end()) return;
    stopped = std::move(it->second.watcher);
    watching.windows.erase(it);
  }
  stopped.reset();
}

}  // namespace uvo
