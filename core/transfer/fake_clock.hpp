#pragma once
// A clock for tests: time moves only when told to or when someone sleeps.

#include <algorithm>

#include "core/transfer/types.hpp"

namespace uvo::transfer::testing_support {

class FakeClock final : public TransferClock {
 public:
  Clock::time_point now() override { return start_ + elapsed_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    elapsed_ += d;
    slept_ += d;
  }
  void advance(std::chrono::nanoseconds d) { elapsed_ += d; }
  std::chrono::nanoseconds elapsed() const { return elapsed_; }
  std::chrono::nanoseconds slept() const { return slept_; }

 private:
  Clock::time_point start_ = Clock::now();
  std::chrono::nanoseconds elapsed_{0}, slept_{0};
};

// A fake clock that raises a cancel flag once a given stretch has been slept: a cancel that
// comes while the rate limit sleeps.
class CancelAfter final : public TransferClock {
 public:
  CancelAfter(CancelFlag& flag, std::chrono::nanoseconds after) : flag_(flag), after_(after) {}
  Clock::time_point now() override { return inner_.now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    longest_ = std::max(longest_, d);
    inner_.sleep_for(d);
    if (inner_.slept() >= after_) flag_.store(true);
  }
  std::chrono::nanoseconds slept() const { return inner_.slept(); }
  std::chrono::nanoseconds longest_sleep() const { return longest_; }

 private:
  FakeClock inner_;
  CancelFlag& flag_;
  std::chrono::nanoseconds after_;
  std::chrono::nanoseconds longest_{0};
};

}  // namespace uvo::transfer::testing_support
