#pragma once
// State object Remote: the live pairing session of each window (shared with the windows' hub
// socket tasks) and the threads of those tasks, which end when their session leaves the table;
// dropping the state ends and joins them all.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/remote/session.hpp"

namespace uvo {

struct Remote {
  std::shared_ptr<remote::RemoteTable> table = std::make_shared<remote::RemoteTable>();

  // Runs `task` on a thread of its own, kept until it ends.
  template <class F>
  void start_task(F task) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.remove_if([](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([task = std::move(task), done]() mutable {
                        task();
                        done->store(true);
                      }),
                      done});
  }

  ~Remote() {
    {
      // Dropping every session closes every task's queue, which ends the task.
      std::unordered_map<std::string, remote::LiveSession> sessions;
      std::lock_guard lock(table->mutex);
      sessions.swap(table->sessions);
    }
    std::lock_guard lock(tasks_mutex_);
    for (auto& t : tasks_) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mutex_;
  std::list<Task> tasks_;
};

}  // namespace uvo
