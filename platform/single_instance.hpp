#pragma once
// One running editor per user: the first start holds a lock and listens on a Unix socket in a
// folder of mode 0700 in $XDG_RUNTIME_DIR; a later start hands its arguments and working folder
// to it and ends. The listener accepts only peers of the same user (SO_PEERCRED), so no other
// account can make the editor open files.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace uvo {

struct SecondStart {
  std::vector<std::string> args;  // element 0 is the later process's program
  std::string cwd;
};

class InstanceGuard {
 public:
  enum class Role {
    Primary,    // this process is the running editor; listen() delivers later starts
    Forwarded,  // another editor runs and took the arguments: end this process
    Alone,      // no guard could be set up (unsafe folder ...): run without one
  };

  // `folder` is the guard's folder; empty: $XDG_RUNTIME_DIR/<name>, or /tmp/<name>-<uid> when
  // that variable is unset. `key` tells instances apart within it (editors of different data
  // folders are different instances); the socket is "instance-<hash of key>.sock".
  static std::unique_ptr<InstanceGuard> acquire(const std::string& name, const std::string& key,
                                                const SecondStart& self,
                                                std::filesystem::path folder = {});
  ~InstanceGuard();

  Role role() const { return role_; }
  // Why the guard is Alone (for a line on stderr).
  const std::string& problem() const { return problem_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Primary only: accepts later starts on a thread of its own and calls `on_start` there.
  void listen(std::function<void(SecondStart)> on_start);
  // Primary: what a later start is told about this editor with its acknowledgement (one line,
  // at most 4 KiB: how it runs, where it can be reached). May be set at any time.
  void set_description(std::string text);
  // Forwarded: what the running editor told about itself; empty when it told nothing.
  const std::string& running() const { return running_; }

  // Encoding of a start on the socket (exposed for tests).
  static std::string encode(const SecondStart& start);
  static std::optional<SecondStart> decode(std::string_view bytes);

 private:
  InstanceGuard() = default;
  void accept_loop();
  Role role_ = Role::Alone;
  std::string problem_;
  std::string running_;
  std::mutex description_mutex_;
  std::string description_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(SecondStart)> on_start_;
  std::thread thread_;
};

// Makes (or checks) a private folder: created 0700; an existing one must be a real folder owned
// by this user, and is set to 0700. The error text says why not.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace uvo
