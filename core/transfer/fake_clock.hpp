#pragma once
// A clock for tests: time moves only when told to or when someone sleeps.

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

}  // namespace uvo::transfer::testing_support
