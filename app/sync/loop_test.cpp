// The background loop's schedule on a simulated clock: the wake condition variable's wait ends
// at its time-out or at the next scripted event, so minutes of schedule pass without waiting.
#include <gtest/gtest.h>

#include <map>

#include "app/sync/cycle.hpp"

namespace uvo::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SimulatedLoop {
 public:
  Sync s;
  std::vector<double> cycles;  // seconds after the start at which each cycle began
  std::optional<uint64_t> stamp = 100;

  Clock::time_point now() const { return now_; }
  // `action` runs at `seconds` after the start, as if from another thread; only a request for a
  // cycle notifies the condition variable, a file written by another computer does not.
  void at(double seconds, std::function<void()> action, bool notifies = false) {
    script_.emplace(start_ + to_duration(seconds), Event{std::move(action), notifies});
  }
  void schedule_at(double seconds) {
    at(seconds, [this] { schedule_sync_at(s, now_); }, true);
  }
  // Each cycle lasts a second and rewrites this computer's device file, which moves the stamp.
  std::function<void()> during_cycle = [this] { stamp = stamp.value_or(0) + 1; };

  std::vector<double> run_for(double seconds) {
    auto end = start_ + to_duration(seconds);
    SyncLoopWorld world{
        [this] { return now_; },
        [this](std::chrono::milliseconds d) { pass(now_ + d, false, nullptr); },
        [this](std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d) { pass(now_ + d, true, &lock); },
        [this] {
          cycles.push_back(std::chrono::duration<double>(now_ - start_).count());
          during_cycle();
          now_ += 1s;
        },
        [this] { return stamp; },
        [this, end] { return now_ < end; },
    };
    sync_loop(s, world);
    return cycles;
  }

 private:
  Clock::time_point start_ = Clock::time_point() + 1000h;
  Clock::time_point now_ = start_;
  struct Event {
    std::function<void()> action;
    bool notifies;
  };
  std::multimap<Clock::time_point, Event> script_;

  static Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // Moves the clock to `until`, running the scripted events on the way with the wake lock
  // released; a wait ends early at an event that notifies (a sleep goes on sleeping).
  void pass(Clock::time_point until, bool ends_at_notify, std::unique_lock<std::mutex>* lock) {
    while (!script_.empty() && script_.begin()->first <= until) {
      Event event = std::move(script_.begin()->second);
      now_ = std::max(now_, script_.begin()->first);
      script_.erase(script_.begin());
      if (lock) lock->unlock();
      event.action();
      if (lock) lock->lock();
      if (ends_at_notify && event.notifies) return;
    }
    now_ = std::max(now_, until);
  }
};

TEST(SyncLoop, FirstCycleAfterThreeSecondsThenEveryThreeMinutes) {
  SimulatedLoop loop;
  // The interval counts from the end of the previous cycle (each lasts a second here).
  EXPECT_EQ(loop.run_for(400), (std::vector<double>{3, 184, 365}));
}

TEST(SyncLoop, RequestsInABurstMergeIntoOneCycleFourSecondsAfterTheLast) {
  SimulatedLoop loop;
  loop.schedule_at(10);
  loop.schedule_at(12);
  loop.schedule_at(13.5);
  EXPECT_EQ(loop.run_for(100), (std::vector<double>{3, 17.5}));
}

TEST(SyncLoop, ARequestDuringTheFirstSleepRunsAfterItsOwnDelay) {
  SimulatedLoop loop;
  loop.schedule_at(1);  // due at 5; the first cycle at 3 does not clear a request made before it
  EXPECT_EQ(loop.run_for(30), (std::vector<double>{3, 5}));
}

TEST(SyncLoop, ACycleThatAsksForAnotherGetsItFourSecondsLater) {
  SimulatedLoop loop;
  // A cycle whose local writes were held back asks again from inside the cycle: no lock is held then.
  int asked = 0;
  loop.during_cycle = [&] {
    if (asked++ == 0) schedule_sync_at(loop.s, loop.now());
  };
  EXPECT_EQ(loop.run_for(60), (std::vector<double>{3, 7}));
}

TEST(SyncLoop, AnotherComputersWriteStartsACycleAtTheNextWakeOnly) {
  struct Case {
    const char* name;
    std::function<void(SimulatedLoop&)> change;
    std::vector<double> cycles;
  };
  const std::vector<Case> cases = {
      // Wake-ups after the first cycle ends (4 s) come at 34, 64, ...
      {"a newer file", [](SimulatedLoop& l) { l.at(50, [&l] { l.stamp = 900; }); }, {3, 64}},
      {"the latest file deleted", [](SimulatedLoop& l) { l.at(50, [&l] { l.stamp.reset(); }); }, {3, 64}},
      {"nothing written", [](SimulatedLoop&) {}, {3}},
  };
  for (const auto& c : cases) {
    SimulatedLoop loop;
    c.change(loop);
    // The cycle's own rewrite of this computer's file moves the stamp too, but starts no second cycle.
    EXPECT_EQ(loop.run_for(150), c.cycles) << c.name;
  }
}

}  // namespace
}  // namespace uvo::sync
