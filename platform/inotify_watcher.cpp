/*
 * Turns inotify events into settled batches of changes. read_loop sleeps in poll, has handle
 * translate each raw event through the watch tables, and pushes the results into the pending
 * buffer; debounce_loop takes that buffer over once it is quiet and runs the callback. The reader,
 * the debouncer during a rescan, and callers of watch and unwatch share the tables under `tables`,
 * while `buffer` guards the pending changes and their times. When too much arrives, one Rescan per
 * root takes the place of the single changes.
 */
#include "platform/inotify_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace uvo {

namespace {

// IN_EXCL_UNLINK ends events for files that were unlinked but are still held open by some process.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// Beyond this many pending changes the batch becomes one rescan of every root.
constexpr size_t kMaxPending = 50000;

// The character after the prefix must be a slash: "/a/b" is below "/a", "/ab" is not. "/" needs
// its own case, since in "/a" the character after that prefix is "a".
bool is_below_or_same(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                            path[folder.size()] == '/');
}

std::string join(const std::string& folder, std::string_view name) {
  if (folder.ends_with('/')) return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

// "//a///b/" becomes "/a/b". A lone "/" survives, and an empty path stays empty, which watch
// refuses with ENOENT.
std::string normalize_watch_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

struct InotifyWatcher::Impl {
  Settings settings;
  Callback callback;
  int ifd = -1;
  // A pipe whose only use is to end the reader's unlimited poll when the watcher stops.
  int wake[2] = {-1, -1};
  std::thread reader, debouncer;
  std::atomic<bool> stopping{false};

  std::mutex tables;  // the watch tables and the roots
  // Two directions of one mapping: events arrive with a descriptor, removal goes by path. Change
  // both under the same lock.
  std::unordered_map<int, std::string> wd_path;
  std::unordered_map<std::string, int> path_wd;
  std::vector<std::string> roots;

  std::mutex buffer;  // the pending changes; never held while `tables` is taken
  std::condition_variable wakeup;
  std::vector<WatchChange> pending;
  bool overflowed = false;
  // Arrival of the oldest and of the newest change in the pending batch; they mean nothing while
  // the buffer is empty.
  std::chrono::steady_clock::time_point first, last;

  ~Impl() {
    if (ifd >= 0) ::close(ifd);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // Watches `dir` and the folders below it; with `found`, also reports what is already inside
  // (a folder that just appeared may have been filled before its watch existed).
  bool add_tree(const std::string& dir, bool follow_root, std::vector<std::string>* found) {
    std::vector<std::string> todo{dir};
    bool root_ok = false;
    // The list grows while it is walked, so it is indexed, and the entry is copied because
    // push_back may move the strings.
    for (size_t n = 0; n < todo.size(); ++n) {
      std::string at = todo[n];
      // Only the starting folder may be a link, and only for a root; following links further down
      // could leave the tree or run in circles.
      uint32_t mask = kMask | IN_ONLYDIR | ((n == 0 && follow_root) ? 0 : IN_DONT_FOLLOW);
      int wd = inotify_add_watch(ifd, at.c_str(), mask);
      if (wd < 0) {
        // A folder below may vanish between listing and watching, so its failure is skipped; only
        // the starting folder's failure counts.
        if (n == 0) return false;
        continue;
      }
      if (n == 0) root_ok = true;
      {
        std::lock_guard lock(tables);
        // inotify returns the same descriptor for a folder it already watches, so a folder reached
        // under a new name must lose its old path entry.
        if (auto old = wd_path.find(wd); old != wd_path.end() && old->second != at)
          path_wd.erase(old->second);
        wd_path[wd] = at;
        path_wd[at] = wd;
      }
      // Listed only after the watch exists: an entry created meanwhile shows up in the listing, as
      // an event or as both, but is not missed. Duplicates are therefore possible.
      DIR* d = ::opendir(at.c_str());
      if (!d) continue;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join(at, name);
        if (found) found->push_back(child);
        if (e->d_type == DT_DIR) todo.push_back(std::move(child));
      }
      ::closedir(d);
    }
    return root_ok;
  }

  // Drops the watches of `dir` and below, except those another root still covers.
  void remove_tree(const std::string& dir, const std::vector<std::string>& keep_roots) {
    std::lock_guard lock(tables);
    for (auto it = path_wd.begin(); it != path_wd.end();) {
      bool covered = false;
      for (const auto& r : keep_roots) covered |= is_below_or_same(it->first, r);
      if (is_below_or_same(it->first, dir) && !covered) {
        // Removing a watch queues an IN_IGNORED event; with the descriptor already gone from the
        // table, handle drops it.
        inotify_rm_watch(ifd, it->second);
        wd_path.erase(it->second);
        it = path_wd.erase(it);
      } else {
        ++it;
      }
    }
  }

  void push(std::vector<WatchChange> changes) {
    if (changes.empty()) return;
    std::lock_guard lock(buffer);
    auto now = std::chrono::steady_clock::now();
    // Only the change that opens a batch sets `first`; it bounds how long a steady stream can put
    // off delivery.
    if (pending.empty() && !overflowed) first = now;
    last = now;
    // Once overflowed, only the time matters: the rescan will cover these changes too.
    if (overflowed) return;
    for (auto& c : changes) pending.push_back(std::move(c));
    if (pending.size() > kMaxPending) {
      pending.clear();
      overflowed = true;
    }
  }

  std::vector<WatchChange> rescan_all() {
    std::vector<std::string> rs;
    {
      std::lock_guard lock(tables);
      // Copied because add_tree locks `tables` itself, and locking the mutex twice on one thread
      // would deadlock.
      rs = roots;
    }
    std::vector<WatchChange> out;
    for (const auto& r : rs) {
      // Folders that appeared while events were lost have no watch yet, so each tree is walked
      // again before its Rescan is reported.
      add_tree(r, true, nullptr);
      out.push_back({WatchChange::Kind::Rescan, {r}});
    }
    return out;
  }

  void handle(const inotify_event& ev, std::vector<WatchChange>& out) {
    // Must come before the table lookup: the overflow event carries descriptor -1, which matches
    // no folder and would be dropped.
    if (ev.mask & IN_Q_OVERFLOW) {
      auto all = rescan_all();
      out.insert(out.end(), all.begin(), all.end());
      return;
    }
    std::string dir;
    bool is_root = false;
    {
      std::lock_guard lock(tables);
      auto it = wd_path.find(ev.wd);
      if (it == wd_path.end()) return;
      dir = it->second;
      if (ev.mask & IN_IGNORED) {
        path_wd.erase(dir);
        wd_path.erase(it);
        return;
      }
      for (const auto& r : roots) is_root |= r == dir;
    }
    std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
    std::string path = name.empty() ? dir : join(dir, name);
    bool is_dir = ev.mask & IN_ISDIR;
    using K = WatchChange::Kind;

    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The parent's own event names other folders; only a root has no watched parent.
      if (is_root && name.empty()) out.push_back({K::Removed, {path}});
      return;
    }
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      out.push_back({ev.mask & IN_CREATE ? K::Created : K::Renamed, {path}});
      if (is_dir) {
        std::vector<std::string> found;
        // Contents found in the new folder are reported as Created, even when the folder itself
        // was moved in.
        add_tree(path, false, &found);
        for (auto& f : found) out.push_back({K::Created, {std::move(f)}});
      }
      return;
    }
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      out.push_back({ev.mask & IN_DELETE ? K::Removed : K::Renamed, {path}});
      if (is_dir) {
        std::vector<std::string> rs;
        {
          std::lock_guard lock(tables);
          rs = roots;
        }
        std::erase_if(rs, [&](const std::string& r) { return is_below_or_same(r, path); });
        remove_tree(path, rs);
      }
      return;
    }
    if (ev.mask & (IN_MODIFY | IN_ATTRIB)) out.push_back({K::Modified, {path}});
  }

  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stopping.load()) {
      pollfd fds[2] = {{ifd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(ifd, buf, sizeof buf);
      // The descriptor does not block, so a read with nothing to give fails at once and the loop
      // returns to poll.
      if (n <= 0) continue;
      std::vector<WatchChange> changes;
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        handle(*ev, changes);
        // Events have varying size: `len` counts the name with its padding and is 0 when there is
        // none.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      push(std::move(changes));
    }
  }

  void debounce_loop() {
    std::unique_lock lock(buffer);
    while (!stopping.load()) {
      // push does not notify, so apart from stopping this simply sleeps one tick; the lock is
      // released meanwhile, letting the reader push.
      wakeup.wait_for(lock, settings.tick, [&] { return stopping.load(); });
      if (stopping.load()) return;
      if (pending.empty() && !overflowed) continue;
      auto now = std::chrono::steady_clock::now();
      // Settled: quiet for the debounce time; a change that never stops still reports.
      if (now - last < settings.debounce && now - first < 4 * settings.debounce) continue;
      std::vector<WatchChange> batch = std::move(pending);
      pending.clear();
      bool rescan = std::exchange(overflowed, false);
      // Unlocked before rescan_all, which takes `tables`, and before the callback, so that a slow
      // callback does not hold up the reader.
      lock.unlock();
      if (rescan) batch = rescan_all();
      if (!batch.empty() && !stopping.load()) callback(std::move(batch));
      lock.lock();
    }
  }
};

std::expected<std::unique_ptr<InotifyWatcher>, IoError> InotifyWatcher::create(
    Settings settings, Callback callback) {
  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  impl->callback = std::move(callback);
  impl->ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->ifd < 0) return std::unexpected(IoError::last());
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  try {
    impl->reader = std::thread([raw = impl.get()] { raw->read_loop(); });
    impl->debouncer = std::thread([raw = impl.get()] { raw->debounce_loop(); });
  } catch (const std::system_error& e) {
    // A running reader has to be stopped and joined before returning, since destroying a joinable
    // std::thread terminates the program.
    impl->stopping = true;
    if (impl->reader.joinable()) {
      (void)::write(impl->wake[1], "x", 1);
      impl->reader.join();
    }
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(impl)));
}

InotifyWatcher::~InotifyWatcher() {
  impl_->stopping = true;
  (void)!::write(impl_->wake[1], "x", 1);
  {
    // Taken and released for its timing only: the debouncer checks `stopping` under this lock, so
    // afterwards it has either seen the flag or is already waiting, and the notify cannot fall in
    // between.
    std::lock_guard lock(impl_->buffer);
  }
  impl_->wakeup.notify_all();
  impl_->reader.join();
  // Dropped from its own callback: the debouncing thread ends by itself, keeping Impl alive.
  if (impl_->debouncer.get_id() == std::this_thread::get_id()) {
    impl_->debouncer.detach();
  } else {
    impl_->debouncer.join();
  }
}

std::expected<void, IoError> InotifyWatcher::watch(const std::string& root) {
  std::string r = normalize_watch_path(root);
  if (r.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  errno = 0;
  if (!impl_->add_tree(r, true, nullptr)) return std::unexpected(IoError::last());
  std::lock_guard lock(impl_->tables);
  // A root watched twice is listed once, so a single unwatch ends it.
  if (std::find(impl_->roots.begin(), impl_->roots.end(), r) == impl_->roots.end())
    impl_->roots.push_back(r);
  return {};
}

void InotifyWatcher::unwatch(const std::string& root) {
  std::string r = normalize_watch_path(root);
  std::vector<std::string> rest;
  {
    std::lock_guard lock(impl_->tables);
    // Leaves the list first, so that the root does not count as covering its own folders in
    // remove_tree.
    std::erase(impl_->roots, r);
    rest = impl_->roots;
  }
  impl_->remove_tree(r, rest);
}

}  // namespace uvo
