#include "shell/orderly_end.hpp"

#include <vector>

#include "shell/app.hpp"

namespace uvo {

OrderlyEnd::~OrderlyEnd() { finish(); }

void OrderlyEnd::finish() {
  {
    std::lock_guard lock(mutex_);
    hurry_ = true;
  }
  changed_.notify_all();
  if (waiter_.joinable()) waiter_.join();
  // A loop run again later (a test's second server on the same App) asks its pages anew.
  std::lock_guard lock(mutex_);
  begun_ = hurry_ = false;
  waiting_.clear();
}

void OrderlyEnd::begin(App& app, int code) {
  if (!app.main_loop()) return;
  {
    std::lock_guard lock(mutex_);
    if (begun_) {
      hurry_ = true;
      changed_.notify_all();
      return;
    }
    begun_ = true;
    // Only pages that listen can answer; a page still starting has nothing of the user's yet.
    std::vector<std::string> windows = app.events().windows_listening(kEndRequestedEvent);
    waiting_ = {windows.begin(), windows.end()};
  }
  app.events().emit(EventTarget::all(), kEndRequestedEvent, "null");
  // The loop goes on serving the pages' writes meanwhile; this thread only keeps the time.
  waiter_ = std::thread([this, &app, code] {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kBound, [this] { return waiting_.empty() || hurry_; });
    }
    // The loop may have ended meanwhile for another reason (its last window closed).
    if (MainLoop* loop = app.main_loop()) loop->post([&app, code] {
      if (MainLoop* now = app.main_loop()) now->quit(code);
    });
  });
}

void OrderlyEnd::flushed(const std::string& window) {
  {
    std::lock_guard lock(mutex_);
    waiting_.erase(window);
  }
  changed_.notify_all();
}

}  // namespace uvo
