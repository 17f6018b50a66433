#pragma once
// State object CodexFollow: the current follower of Codex session logs, at most one in the
// application: a recursive watcher over the sessions folder whose handler owns the follower.

#include <memory>
#include <mutex>
#include <utility>

#include "core/agent_cli/codex_logs.hpp"
#include "platform/inotify_watcher.hpp"

namespace uvo {

struct CodexFollow {
  // What a follow sends passes its gate, closed once the follow is taken out: its watcher ends
  // after that, off the main loop, and may still be reading when the next follow begins.
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  struct Followed {
    std::shared_ptr<Gate> gate;
    std::shared_ptr<CodexFollower> follower;
    // Destroyed first: it stops its threads, waiting for a read in progress, before the follower goes.
    std::unique_ptr<InotifyWatcher> watcher;
  };

  // Puts `next` in place (empty: nothing is followed) and answers the follow it replaces, its
  // gate closed; the caller ends that one outside the lock.
  Followed replace(Followed next = {}) {
    Followed old;
    {
      std::lock_guard lock(mutex);
      old = std::exchange(current, std::move(next));
    }
    if (old.gate) {
      std::lock_guard closing(old.gate->mutex);
      old.gate->open = false;
    }
    return old;
  }

  std::mutex mutex;
  Followed current;
};

}  // namespace uvo
