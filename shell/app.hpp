#pragma once
// The application handle that every command and handler reaches: the state registry, the
// runtime, the event hub, the main loop and the configuration.

#include <atomic>
#include <functional>
#include <memory>

#include "shell/clipboard.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"
#include "shell/orderly_end.hpp"
#include "shell/runtime.hpp"
#include "shell/state_registry.hpp"
#include "shell/windows.hpp"

namespace uvo {

// The thread that runs windows and synchronous commands.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual void post(std::function<void()> fn) = 0;
  // Ends the loop; run() returns the code.
  virtual void quit(int code) = 0;
};

class App {
 public:
  App(AppConfig config, Runtime::Options runtime_options = {});
  ~App();

  const AppConfig& config() const { return config_; }
  StateRegistry& states() { return states_; }
  EventHub& events() { return events_; }
  // The end asked from outside, which lets the pages write what they hold first.
  OrderlyEnd& orderly_end() { return orderly_end_; }
  Runtime& runtime() { return *runtime_; }

  // Set by the transport that owns the main loop before it runs.
  void set_main_loop(MainLoop* loop) { main_loop_.store(loop); }
  // Any thread may ask (helper threads post to the loop once it runs).
  MainLoop* main_loop() const { return main_loop_.load(); }

  // Set by the transport that owns the windows.
  void set_window_manager(WindowManager* windows) { windows_.store(windows); }
  WindowManager* window_manager() const { return windows_.load(); }

  // Set by a transport that has a system clipboard (null: the commands use their own holder).
  void set_clipboard(TextClipboard* clipboard) { clipboard_.store(clipboard); }
  TextClipboard* clipboard() const { return clipboard_.load(); }

  // The start-up code's handler of window events; the shells report through window_event()
  // on the main loop.
  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) {
    window_events_ = std::move(handler);
  }
  void window_event(const WindowEvent& event) {
    if (window_events_) window_events_(event);
  }

  template <class T>
  T& state() {
    T* s = states_.try_get<T>();
    if (!s) state_missing(typeid(T).name());
    return *s;
  }

 private:
  [[noreturn]] static void state_missing(const char* type);
  AppConfig config_;
  // Declared before the states: state objects whose threads push events (folder watchers,
  // terminals) stop while the hub still exists.
  EventHub events_;
  StateRegistry states_;
  std::unique_ptr<Runtime> runtime_;
  std::atomic<MainLoop*> main_loop_{nullptr};
  std::atomic<WindowManager*> windows_{nullptr};
  std::atomic<TextClipboard*> clipboard_{nullptr};
  std::function<void(const WindowEvent&)> window_events_;
  // Last: its timekeeping thread ends before anything it uses goes.
  OrderlyEnd orderly_end_;
};

}  // namespace uvo
