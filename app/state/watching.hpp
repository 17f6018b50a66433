#pragma once
// State object Watching: each window's folder watcher and the roots it last asked for, by
// window label. Lock order: `mutex` first, then a watcher's own buffer.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/inotify_watcher.hpp"

namespace uvo {

struct WatchEntry {
  std::unique_ptr<InotifyWatcher> watcher;
  std::vector<std::string> roots;  // as given, including roots whose watch failed
};

struct Watching {
  std::mutex mutex;
  std::unordered_map<std::string, WatchEntry> windows;
};

}  // namespace uvo
