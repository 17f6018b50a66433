#include "shell/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/system.hpp"

namespace uvo {
namespace asio = boost::asio;
namespace {

// Runs one task, job or timer's function; what it throws is written to the error output, so the
// thread goes on with the next one instead of ending the program. A command's own handler
// answers its call before this is reached (shell/dispatcher.cpp).
void run_guarded(const char* where, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: a job ended with an exception: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: a job ended with an exception\n", where);
  }
}

}  // namespace

struct Runtime::Timer::State {
  explicit State(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

void Runtime::Timer::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

// Threads are started whenever queued work outnumbers the threads waiting for it (or starting),
// and end after a quiet spell. A waiting thread that has been woken still counts as waiting until
// it takes its job, so each queued job is set against one waiting thread: two pushes never share
// one wake-up. Starting a thread takes far longer than a push (a fraction of a millisecond, more
// on a busy machine), so it happens outside the lock, and a pusher (the main loop, say) starts at
// most one at a time: each new thread, before it takes a job, starts more for as long as queued
// work outnumbers the threads, so a burst's threads are started by the pool itself, side by side.
// A thread stops starting others only when it finds no need under the lock, so a push that saw a
// thread starting and started none is always looked at by one.
//
// When the system gives no thread, starting pauses (10 ms, doubling up to a second) rather than
// being tried again at once by every push and every new thread; queued work is taken by the
// threads that run, and a timer tries again after the pause, so work queued while no thread runs
// at all still starts one. The first failure of a spell is written to the error output.
class BlockingPool {
 public:
  using Later = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  using StartThread = std::function<void(std::function<void()>)>;

  BlockingPool(size_t max_threads, std::chrono::seconds idle, StartThread start, Later later)
      : max_(max_threads), idle_(idle), start_(std::move(start)), later_(std::move(later)) {
    if (!start_) start_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }

  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return threads_ == 0; });
  }

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      if (waiting_ > 0) wake_.notify_one();
      if (starting_ > 0 || !needs_thread()) return;
      ++threads_;
      ++starting_;
    }
    start_thread();
  }

  size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  size_t running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // No job runs or waits, or the deadline came (false).
  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return quiet_.wait_until(lock, deadline, [&] { return running_ == 0 && queue_.empty(); });
  }

 private:
  static constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};

  // With the lock held.
  bool needs_thread() const { return !paused_ && queue_.size() > waiting_ + starting_ && threads_ < max_; }

  // Counted in threads_ and starting_ before the call.
  void start_thread() {
    std::string why;
    try {
      start_([this] { loop(); });
      return;
    } catch (const std::system_error& e) {
      why = e.what();
    }
    std::chrono::milliseconds pause;
    {
      std::lock_guard lock(mutex_);
      --starting_;
      if (--threads_ == 0) ended_.notify_all();
      if (stopping_) return;
      paused_ = true;
      pause = pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
      if (!reported_)
        std::fprintf(stderr, "blocking pool: no thread could be started (%s); %zu jobs wait for %zu threads\n",
                     why.c_str(), queue_.size(), threads_);
      reported_ = true;
    }
    later_(pause, [this] { resume(); });
  }

  // After a pause: one thread is started if work waits for one; it starts the others.
  void resume() {
    {
      std::lock_guard lock(mutex_);
      paused_ = false;
      if (stopping_ || starting_ > 0 || !needs_thread()) return;
      ++threads_;
      ++starting_;
    }
    start_thread();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    pause_ = std::chrono::milliseconds(0);
    reported_ = false;
    // Still counted as starting here: it takes a job itself next.
    while (needs_thread()) {
      ++threads_;
      ++starting_;
      lock.unlock();
      start_thread();
      lock.lock();
    }
    --starting_;
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) break;
        ++waiting_;
        bool woke = wake_.wait_for(lock, idle_, [&] { return !queue_.empty() || stopping_; });
        --waiting_;
        if (!woke) break;
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      run_guarded("blocking pool", job);
      job = nullptr;
      lock.lock();
      if (--running_ == 0 && queue_.empty()) quiet_.notify_all();
    }
    if (--threads_ == 0) ended_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_, ended_, quiet_;
  std::deque<std::function<void()>> queue_;
  size_t max_;
  std::chrono::seconds idle_;
  StartThread start_;
  Later later_;
  size_t threads_ = 0, waiting_ = 0, starting_ = 0;  // started; blocked in wait_for; not yet looping
  size_t running_ = 0;                                // in a job
  bool stopping_ = false;
  // No thread could be started lately: none is tried until the pause is over.
  bool paused_ = false, reported_ = false;
  std::chrono::milliseconds pause_{0};
};

namespace {

// The threads of spawn_thread still running; shared with them, since one may outlive the runtime.
struct OwnThreads {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(Options o)
      : guard(asio::make_work_guard(io)),
        blocking(o.max_blocking, o.blocking_idle, std::move(o.start_thread),
                 [this](std::chrono::milliseconds delay, std::function<void()> fn) { later(delay, std::move(fn)); }) {
    size_t n = o.workers ? o.workers : std::max<size_t>(2, usable_processors());
    for (size_t i = 0; i < n; ++i) workers.emplace_back([this] { run_worker(); });
  }
  ~Impl() {
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
  }
  // A handler that throws leaves io.run(); the worker goes back into it.
  void run_worker() {
    for (;;) {
      bool ended = false;
      run_guarded("runtime worker", [&] {
        io.run();
        ended = true;
      });
      if (ended) return;
    }
  }
  void later(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }
  // Declared before the pool: a job still running when the pool is torn down may post here.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  BlockingPool blocking;
  std::vector<std::thread> workers;
  std::shared_ptr<OwnThreads> own = std::make_shared<OwnThreads>();
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> job) { impl_->blocking.push(std::move(job)); }

bool Runtime::spawn_thread(std::function<void()> job) {
  std::shared_ptr<OwnThreads> own = impl_->own;
  {
    std::lock_guard lock(own->mutex);
    ++own->running;
  }
  auto ended = [own] {
    std::lock_guard lock(own->mutex);
    if (--own->running == 0) own->ended.notify_all();
  };
  try {
    std::thread([job = std::move(job), ended] {
      run_guarded("own thread", job);
      ended();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    ended();
    std::fprintf(stderr, "runtime: no thread could be started (%s)\n", e.what());
    return false;
  }
}

bool Runtime::wait_idle(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  if (!impl_->blocking.wait_idle(deadline)) return false;
  std::unique_lock lock(impl_->own->mutex);
  return impl_->own->ended.wait_until(lock, deadline, [&] { return impl_->own->running == 0; });
}

Runtime::Timer Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  Timer t;
  t.state_ = std::make_shared<Timer::State>(impl_->io);
  t.state_->timer.expires_after(delay);
  t.state_->timer.async_wait([s = t.state_, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec && !s->cancelled) fn();
  });
  return t;
}

size_t Runtime::blocking_threads() const { return impl_->blocking.threads(); }
size_t Runtime::blocking_running() const { return impl_->blocking.running(); }

}  // namespace uvo
