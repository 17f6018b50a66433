#pragma once
// Waiting in a test for what another thread, process or server does.

#include <chrono>
#include <thread>

namespace uvo::testing_support {

// Whether `done` came to hold, asked again every few milliseconds. The limit only catches a hang:
// a minute is far above what a loaded two-core machine needs.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace uvo::testing_support
