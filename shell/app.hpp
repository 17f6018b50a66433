#pragma once
// The application handle that every command and handler reaches: the state registry, the
// runtime, the event hub, the main loop and the configuration.

#include <functional>
#include <memory>

#include "shell/config.hpp"
#include "shell/events.hpp"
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
  Runtime& runtime() { return *runtime_; }

  // Set by the transport that owns the main loop before it runs.
  void set_main_loop(MainLoop* loop) { main_loop_ = loop; }
  MainLoop* main_loop() const { return main_loop_; }

  // Set by the transport that owns the windows.
  void set_window_manager(WindowManager* windows) { windows_ = windows; }
  WindowManager* window_manager() const { return windows_; }

  template <class T>
  T& state() {
    T* s = states_.try_get<T>();
    if (!s) state_missing(typeid(T).name());
    return *s;
  }

 private:
  [[noreturn]] static void state_missing(const char* type);
  AppConfig config_;
  StateRegistry states_;
  EventHub events_;
  std::unique_ptr<Runtime> runtime_;
  MainLoop* main_loop_ = nullptr;
  WindowManager* windows_ = nullptr;
};

}  // namespace uvo
