#pragma once
// The asynchronous runtime: a fixed pool of workers for short tasks and timers, an elastic pool
// for work that blocks and ends (disk, a short child process, a request with a deadline), and
// threads of their own for work that lasts as long as a peer, a child process or a user's answer.
// Asynchronous commands run on the blocking pool, since a command function may block at any point.
// A task or job that throws ends alone: the thread that ran it goes on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace uvo {

class Runtime {
 public:
  struct Options {
    size_t workers = 0;           // 0: one per processor, at least 2
    size_t max_blocking = 512;    // threads of the blocking pool at most
    std::chrono::seconds blocking_idle{10};  // an idle blocking thread ends after this
    // Starts a thread of the blocking pool running `body`; throws std::system_error when the
    // system has none to give. Empty: a detached std::thread (tests make it fail).
    std::function<void(std::function<void()> body)> start_thread;
  };

  // A started timer; cancel() stops it from firing if it has not fired yet.
  class Timer {
   public:
    Timer() = default;
    void cancel();
    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class Runtime;
    struct State;
    std::shared_ptr<State> state_;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // stops taking work, waits for running work to end
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> job);
  // Runs `job` on a thread of its own: on the pool it would hold, for as long as it lasts, a
  // thread every command needs. False when the system gives no thread (the job is not run).
  bool spawn_thread(std::function<void()> job);
  Timer after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Waits, at most `bound`, until no job of the blocking pool runs or waits and no thread of
  // spawn_thread runs: the end of the program lets them finish before what they call into goes.
  // False when work still ran at the bound.
  bool wait_idle(std::chrono::milliseconds bound);

  size_t blocking_threads() const;
  // Jobs of the blocking pool running now.
  size_t blocking_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace uvo
