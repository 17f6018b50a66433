#pragma once
// State object CodexFollow: the current follower of Codex session logs, at most one in the
// application: a recursive watcher over the sessions folder whose handler owns the follower.

#include <memory>
#include <mutex>

#include "core/agent_cli/codex_logs.hpp"
#include "platform/inotify_watcher.hpp"

namespace uvo {

struct CodexFollow {
  std::mutex mutex;
  // The watcher first: destroying it stops its threads before the follower goes.
  std::shared_ptr<CodexFollower> follower;
  std::unique_ptr<InotifyWatcher> watcher;
};

}  // namespace uvo
