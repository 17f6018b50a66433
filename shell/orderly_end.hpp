#pragma once
// The end of the program asked from outside (SIGTERM, Ctrl+C, the session's logout): before the
// main loop ends, each window's page is asked to write what it holds only in memory (unsaved
// text, the session of its tabs), and the loop ends once every page said it has, or after a
// bound, whichever comes first.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace uvo {

class App;

// The event a page is sent; it answers with the command `state_flushed` once its writes ended.
inline constexpr const char* kEndRequestedEvent = "uvo:end-requested";

class OrderlyEnd {
 public:
  // Only a page that stays connected and never answers is waited for this long. A logout's
  // SIGTERM comes when every program of the session writes at once, and a page then needed more
  // than two seconds on a loaded machine; the session manager's own wait before it kills is
  // far longer.
  static constexpr std::chrono::milliseconds kBound{10000};

  ~OrderlyEnd();

  // Asks the pages, then ends the main loop with `code`. A second request while the pages are
  // being waited for ends the loop at once. Called on the main loop.
  void begin(App& app, int code);
  // The page of `window` has written what it held.
  void flushed(const std::string& window);
  // The main loop has ended: the timekeeping thread is waited for before the loop and what it
  // posts to go (a thread still posting into a loop the transport has freed would crash the end).
  void finish();

 private:
  // How often the pages still waited for are looked at again for a connection that has gone.
  static constexpr std::chrono::milliseconds kLook{100};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> waiting_;
  bool begun_ = false;
  bool hurry_ = false;
  std::thread waiter_;
};

}  // namespace uvo
