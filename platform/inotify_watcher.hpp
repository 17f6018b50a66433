#pragma once
// A recursive folder watcher on inotify with a debouncer: changes are gathered in a buffer and
// handed to the callback as one batch once they have settled. Folders that appear below a
// watched root are watched as they appear; a queue overflow reports each root for a rescan.
//
// Two threads per watcher: one reads the notifications into the buffer, one looks at the buffer
// every tick and hands settled batches to the callback (never with the buffer lock held).
// Destroying the watcher stops both and waits for them (a callback in progress completes).

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace uvo {

struct WatchChange {
  enum class Kind { Created, Modified, Removed, Renamed, Rescan };
  Kind kind;
  // The paths the change names: the entry (for Rescan: the folder to read again). A rename
  // within the watched trees is two changes, one for the old and one for the new name.
  std::vector<std::string> paths;
};

class InotifyWatcher {
 public:
  using Callback = std::function<void(std::vector<WatchChange> batch)>;

  struct Settings {
    std::chrono::milliseconds debounce{250};
    std::chrono::microseconds tick{62500};  // a quarter of the debounce time
  };

  static std::expected<std::unique_ptr<InotifyWatcher>, IoError> create(Settings settings,
                                                                      Callback callback);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches the folder and every folder below it (links inside are not followed). Fails when
  // the root cannot be watched (missing, not a folder, no permission).
  std::expected<void, IoError> watch(const std::string& root);
  // Stops watching the root (folders still covered by another root stay watched).
  void unwatch(const std::string& root);

  struct Impl;

 private:
  explicit InotifyWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Paths compared component by component: repeated and trailing "/" do not count; letter case
// and "\" (an ordinary name character here) do.
std::string normalize_watch_path(const std::string& path);

}  // namespace uvo
