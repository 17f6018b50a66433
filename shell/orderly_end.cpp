#include "shell/orderly_end.hpp"

#include <algorithm>
#include <cstdio>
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
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::unique_lock lock(mutex_);
    while (!waiting_.empty() && !hurry_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "uvo: the end came before %zu window(s) had written what they hold\n", waiting_.size());
        break;
      }
      changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kLook));
      // A page whose connection has gone (its browser closed) can no longer answer.
      lock.unlock();
      std::vector<std::string> listening = app.events().windows_listening(kEndRequestedEvent);
      lock.lock();
      std::erase_if(waiting_, [&](const std::string& window) {
        return std::find(listening.begin(), listening.end(), window) == listening.end();
      });
    }
    lock.unlock();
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
