/*
 * Runs the watcher against real temporary folders. Batches gathers what the debouncing thread
 * delivers, and the tests block on it until a batch arrives or a generous time limit passes, then
 * compare the changes or the number of batches.
 */
#include "platform/inotify_watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace uvo {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The callback holds a pointer to this object, so it must outlive the watcher.
class Batches {
 public:
  InotifyWatcher::Callback callback() {
    return [this](std::vector<WatchChange> batch) {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch));
      cv_.notify_all();
    };
  }
  // Returns a copy of all batches so far, also after a timeout; callers have to check the size
  // themselves.
  std::vector<std::vector<WatchChange>> wait(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<WatchChange>> batches_;
};

fs::path temp_dir() {
  // mkdtemp replaces the six X in place, so the string afterwards names the created folder.
  std::string tmpl = (fs::temp_directory_path() / "uvo-watch-XXXXXX").native();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

TEST(InotifyWatcher, TooManyChangesBecomeARescanOfTheRoot) {
  fs::path root = temp_dir();
  Batches batches;
  InotifyWatcher::Settings settings;
  // The 20 changes must fall into one batch: a pause of the test's thread as long as the quiet
  // time would deliver the first few alone, so it is far above what a loaded machine pauses.
  settings.debounce = 2s;
  settings.tick = 25ms;
  settings.max_pending = 5;
  auto watcher = InotifyWatcher::create(settings, batches.callback());
  ASSERT_TRUE(watcher.has_value());
  // Watched with a trailing slash, while the expected path below has none: changes carry the
  // normalized root.
  ASSERT_TRUE((*watcher)->watch(root.native() + "/").has_value());
  for (int i = 0; i < 20; ++i) std::ofstream(root / ("f" + std::to_string(i))) << "x";
  auto got = batches.wait(1, 60s);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 1u);
  EXPECT_EQ(got[0][0].kind, WatchChange::Kind::Rescan);
  EXPECT_EQ(got[0][0].paths, std::vector<std::string>{root.native()});
  // Stopped before the cleanup, whose deletions would otherwise be watched as well.
  watcher->reset();
  fs::remove_all(root);
}

TEST(InotifyWatcher, RootsAreWatchedOnlyUntilUnwatched) {
  fs::path root = temp_dir();
  Batches batches;
  auto watcher = InotifyWatcher::create({100ms, 25ms}, batches.callback());
  ASSERT_TRUE(watcher.has_value());
  EXPECT_FALSE((*watcher)->watch((root / "missing").native()).has_value());
  ASSERT_TRUE((*watcher)->watch(root.native()).has_value());
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "a.txt") << "x";
  auto got = batches.wait(1, 60s);
  ASSERT_FALSE(got.empty());
  (*watcher)->unwatch(root.native() + "//");
  std::ofstream(root / "sub" / "b.txt") << "x";
  std::ofstream(root / "c.txt") << "x";
  // Four times the 100 ms debounce, the longest a steady stream can be held back, so a wrongly
  // watched change would have been delivered by now.
  std::this_thread::sleep_for(400ms);
  // With a timeout of zero this only reads the current count.
  EXPECT_EQ(batches.wait(got.size() + 1, 0ms).size(), got.size());
  watcher->reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace uvo
