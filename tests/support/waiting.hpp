#pragma once
// Waiting in a test for what another thread, process or server does.

#include <chrono>
#include <thread>

namespace uvo::testing_support {

// How long a test waits for what must come before it calls it a hang. It only catches a hang: the
// sanitizer tree on two cores shared with the journeys has taken over half a minute for one heavy
// command, so the limit stands far above that.
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::minutes(3);

// Whether `done` came to hold, asked again every few milliseconds. For what another process does
// (a file it makes, a lock it drops, a name it takes on the bus), of which no event reaches the test;
// what a thread of the test's own process does is waited for on a future it sets.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace uvo::testing_support
