#pragma once
// State object Ssh: the live SSH sessions by connection id, the questions waiting for the user,
// the cancel flags of running transfers. Registered empty at start-up; never persisted.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/ssh/kept_exec.hpp"
#include "core/ssh/transport.hpp"

namespace uvo {

namespace sftp {
struct Sftp;
}

// One question's reply, delivered once (the answer as JSON text; none: declined or withdrawn).
struct PromptReply {
  std::mutex mutex;
  std::condition_variable ready;
  bool settled = false;
  std::optional<std::string> answer;

  void settle(std::optional<std::string> value) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      settled = true;
      answer = std::move(value);
    }
    ready.notify_all();
  }
};

struct PromptRegistry {
  struct Pending {
    std::string window;  // the label the question went to
    std::shared_ptr<PromptReply> reply;
  };
  std::atomic<uint64_t> counter{0};
  std::mutex mutex;
  std::map<uint64_t, Pending> pending;
};

struct SshSession {
  // The connection's one SFTP session, shared by every remote file command and by the key,
  // rename and other features' requests (requests in flight together).
  std::shared_ptr<sftp::Sftp> files;
  std::string home;
  std::shared_ptr<ClientSession> client;
  // A plain sh kept running for the scripts of features that send many in a row (a rename plan),
  // so the login shell starts once per connection; none: each script gets an exec of its own.
  std::shared_ptr<KeptExec> shell;
  // The SFTP session the connection's large documents read through (one channel: they never
  // rename), so their block reads never queue behind the tree's and other features' requests;
  // started at the first open and kept, so a slow login shell starts that SFTP program once.
  // One start runs at a time, outside the lock; opens that come meanwhile wait for its result.
  std::mutex documents_mutex;  // held for a look or a swap, never across network traffic
  std::shared_ptr<sftp::Sftp> documents;  // under documents_mutex
  std::shared_future<SshResult<std::shared_ptr<sftp::Sftp>>> documents_starting;  // under documents_mutex
  std::thread documents_thread;  // the start's; under documents_mutex, joined by the destructor
  // The remote helper program's slot: empty at connect; filled and read only by its owner.
  std::timed_mutex agent_mutex;  // held while a deployment runs, waited for with a limit
  std::shared_ptr<void> agent;
  std::atomic<bool> closed{false};
  // By folder, the latest second the server's clock is known to have reached: the time the
  // server gave a file this program wrote there. The files of one folder share a file system, and
  // so the clock that times their changes; one last changed before that second and read after it
  // carries a stamp that any later change alters.
  std::mutex clock_mutex;
  std::unordered_map<std::string, uint64_t> folder_seconds;  // under clock_mutex
  // The connection is marked read-only: set by every connect, so a change of the mark reaches
  // the live session at the next one.
  std::atomic<bool> read_only{false};

  SshSession() = default;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  // A documents' start still running uses the session: it ends once its server program answers,
  // its time-out passes or the connection closes.
  ~SshSession() {
    if (documents_thread.joinable()) documents_thread.join();
  }
};

struct Ssh {
  std::shared_ptr<PromptRegistry> prompts = std::make_shared<PromptRegistry>();
  std::mutex sessions_mutex;  // held for one map operation, never across network traffic
  std::unordered_map<std::string, std::shared_ptr<SshSession>> sessions;
  std::mutex jobs_mutex;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> jobs;
};

}  // namespace uvo
