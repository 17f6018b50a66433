#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

using namespace std::chrono_literals;

// Jobs that each block until `size` of them run at once: they all end only if the pool gave
// every one of them a thread of its own.
struct Rendezvous {
  explicit Rendezvous(size_t size) : size(size) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return arrived >= size; });
    ++left;
    changed.notify_all();
  }
  bool all_left(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return left == size; }) && arrived >= size;
  }
  size_t size;
  size_t arrived = 0, left = 0;
  std::mutex mutex;
  std::condition_variable changed;
};

// Waits until `count` jobs have run, so the threads that ran them are idle again.
void settle(Runtime& runtime, size_t count) {
  Rendezvous warm(count);
  for (size_t i = 0; i < count; ++i) runtime.spawn_blocking([&] { warm.arrive_and_wait(); });
  ASSERT_TRUE(warm.all_left(60s));
}

TEST(BlockingPool, ABurstOfBlockingJobsRunsAtOnceWhateverThreadsAreIdle) {
  // idle threads before the burst, jobs in the burst: a burst larger than, equal to and smaller
  // than the idle threads; the second job of a pair pushed at one idle thread is the lost wake-up.
  struct Case {
    size_t idle, burst;
  };
  for (Case c : {Case{0, 32}, Case{1, 2}, Case{4, 4}, Case{8, 3}, Case{3, 40}}) {
    SCOPED_TRACE(testing::Message() << "idle " << c.idle << ", burst " << c.burst);
    Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 64});
    if (c.idle) settle(runtime, c.idle);
    Rendezvous burst(c.burst);
    for (size_t i = 0; i < c.burst; ++i) runtime.spawn_blocking([&] { burst.arrive_and_wait(); });
    EXPECT_TRUE(burst.all_left(60s)) << burst.arrived << " of " << c.burst << " jobs started";
  }
}

TEST(BlockingPool, WorkBeyondTheCapWaitsForAFreeThreadAndStillRuns) {
  Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 4});
  Rendezvous first(4);
  std::mutex mutex;
  std::condition_variable done_changed;
  size_t done = 0;
  for (size_t i = 0; i < 4; ++i) runtime.spawn_blocking([&] { first.arrive_and_wait(); });
  for (size_t i = 0; i < 12; ++i)
    runtime.spawn_blocking([&] {
      std::lock_guard lock(mutex);
      ++done;
      done_changed.notify_all();
    });
  ASSERT_TRUE(first.all_left(60s));
  std::unique_lock lock(mutex);
  EXPECT_TRUE(done_changed.wait_for(lock, 60s, [&] { return done == 12; }));
  EXPECT_LE(runtime.blocking_threads(), 4u);
}

// Thread starts that fail while `failing` holds, counted.
struct FlakyStarts {
  std::atomic<bool> failing{true};
  std::atomic<size_t> tries{0};
  // The first `good` starts succeed whatever `failing` says.
  std::atomic<size_t> good{0};
  Runtime::Options options(size_t max_blocking) {
    return Runtime::Options{.workers = 1, .max_blocking = max_blocking, .start_thread = [this](std::function<void()> body) {
                              size_t n = tries++;
                              if (failing && n >= good) throw std::system_error(EAGAIN, std::generic_category(), "no threads");
                              std::thread(std::move(body)).detach();
                            }};
  }
};

struct Completions {
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool reaches(size_t n, std::chrono::milliseconds limit = testing_support::kHangLimit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count >= n; });
  }
  size_t ran() {
    std::lock_guard lock(mutex);
    return count;
  }
  std::mutex mutex;
  std::condition_variable changed;
  size_t count = 0;
};

TEST(BlockingPool, AJobPushedWhileNoThreadCanStartRunsOnceOneCan) {
  FlakyStarts starts;
  Runtime runtime(starts.options(8));
  Completions done;
  runtime.spawn_blocking([&] { done.add(); });
  runtime.spawn_blocking([&] { done.add(); });
  std::this_thread::sleep_for(300ms);
  // Tried again after pauses that double, not at every push or in a loop.
  EXPECT_LE(starts.tries.load(), 12u);
  EXPECT_EQ(runtime.blocking_threads(), 0u);
  // No further push comes: the pool starts a thread itself once the system gives one.
  starts.failing = false;
  EXPECT_TRUE(done.reaches(2, 60s)) << done.count << " of 2 jobs ran";
}

TEST(BlockingPool, WorkQueuedWhileMoreThreadsCannotStartRunsOnTheThreadsThatDo) {
  FlakyStarts starts;
  starts.good = 1;
  Runtime runtime(starts.options(8));
  Completions done;
  for (int i = 0; i < 6; ++i) runtime.spawn_blocking([&] { done.add(); });
  EXPECT_TRUE(done.reaches(6, 60s)) << done.count << " of 6 jobs ran";
  // The thread that started tried to start helpers once, then took the jobs itself.
  EXPECT_LE(starts.tries.load(), 12u);
  EXPECT_EQ(runtime.blocking_threads(), 1u);
}

TEST(Runtime, AJobThatThrowsEndsAloneAndItsThreadGoesOn) {
  // One thread of each kind: what comes after a throwing job runs on the same thread.
  Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 1});
  Completions done;
  runtime.spawn_blocking([] { throw std::runtime_error("a job"); });
  runtime.spawn_blocking([] { throw 7; });
  runtime.spawn_blocking([&] { done.add(); });
  runtime.spawn([] { throw std::runtime_error("a task"); });
  runtime.spawn([&] { done.add(); });
  runtime.after(1ms, [] { throw std::runtime_error("a timer"); });
  runtime.after(2ms, [&] { done.add(); });
  ASSERT_TRUE(runtime.spawn_thread([] { throw std::logic_error("a thread of its own"); }));
  ASSERT_TRUE(runtime.spawn_thread([&] { done.add(); }));
  EXPECT_TRUE(done.reaches(4, 60s)) << done.count << " of 4 jobs ran";
  EXPECT_EQ(runtime.blocking_threads(), 1u);
}

TEST(Runtime, RunningJobsAreCountedAndThreadsOfTheirOwnAreNot) {
  Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 4});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Completions started;
  for (int i = 0; i < 2; ++i)
    runtime.spawn_blocking([&, released] {
      started.add();
      released.wait();
    });
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(runtime.spawn_thread([&, released] {
      started.add();
      released.wait();
    }));
  ASSERT_TRUE(started.reaches(5, 60s));
  EXPECT_EQ(runtime.blocking_running(), 2u);
  release.set_value();
  // Counted down inside the pool after each job returns: nothing tells the test when.
  EXPECT_TRUE(testing_support::eventually([&] { return runtime.blocking_running() == 0; }))
      << runtime.blocking_running() << " jobs still counted as running";
  EXPECT_EQ(runtime.blocking_running(), 0u);
}

// The end of the program waits for the commands still running, then destroys what they call into.
TEST(Runtime, WaitingForIdleEndsOnlyWhenJobsQueuedJobsAndThreadsOfTheirOwnEnded) {
  Runtime runtime(Runtime::Options{.workers = 1, .max_blocking = 1});
  EXPECT_TRUE(runtime.wait_idle(0ms)) << "nothing runs yet";
  std::promise<void> release_job, release_thread;
  std::shared_future<void> job_released = release_job.get_future().share();
  std::shared_future<void> thread_released = release_thread.get_future().share();
  Completions ran;
  runtime.spawn_blocking([&, job_released] {
    job_released.wait();
    ran.add();
  });
  // Queued behind the first on the single thread: idle means it ran too.
  runtime.spawn_blocking([&] { ran.add(); });
  ASSERT_TRUE(runtime.spawn_thread([&, thread_released] {
    thread_released.wait();
    ran.add();
  }));
  EXPECT_FALSE(runtime.wait_idle(20ms));
  release_job.set_value();
  ASSERT_TRUE(ran.reaches(2)) << "the released job and the one queued behind it never both ran";
  ASSERT_EQ(ran.ran(), 2u);
  EXPECT_FALSE(runtime.wait_idle(20ms)) << "the thread of its own still runs";
  release_thread.set_value();
  EXPECT_TRUE(runtime.wait_idle(60s));
  EXPECT_EQ(ran.ran(), 3u);
}

}  // namespace
}  // namespace uvo
