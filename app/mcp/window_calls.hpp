#pragma once
// Window queries and operations for the MCP server's tasks. The shell's windows belong to the
// main loop, so each call is run there and its answer awaited (with a bound, so that a loop that
// has ended never holds a task); without a main loop (tests) the call runs at once.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "app/state/mcp.hpp"
#include "shell/app.hpp"

namespace uvo {

template <class T>
std::optional<T> on_window_loop(App& app, std::function<T(WindowManager&)> fn,
                                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  MainLoop* loop = app.main_loop();
  McpShared& shared = *app.state<Mcp>().shared;
  if (loop && shared.ending) return std::nullopt;
  if (!loop) {
    WindowManager* windows = app.window_manager();
    if (!windows) return std::nullopt;
    return fn(*windows);
  }
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  loop->post([&app, promise, fn = std::move(fn)] {
    WindowManager* windows = app.window_manager();
    promise->set_value(windows ? std::optional<T>(fn(*windows)) : std::nullopt);
  });
  // Waited in slices: a loop that ends meanwhile will never run the call.
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (shared.ending || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  return future.get();
}

}  // namespace uvo
