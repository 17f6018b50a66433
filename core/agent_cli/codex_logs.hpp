#pragma once
// The Codex tool's session logs (JSON Lines under "<codex home>/sessions/YYYY/MM/DD/"): the
// latest rate limits recorded in one thread's log, and a follower that hands on every new line
// of the logs that sessions started by this editor ("uvo-code") write after following began.

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent_cli/sign_in.hpp"

namespace uvo {

// The longest line of an agent tool's output or of its logs that is handed on or parsed, as
// much as one answer of a run or its queued input may hold: a line past it is passed over, so a
// tool that never ends its line cannot fill the memory.
inline constexpr size_t kToolLineLimit = 16u << 20;

// CODEX_HOME or "<HOME>/.codex", then "sessions"; nothing without HOME.
std::optional<std::filesystem::path> codex_sessions_folder(const EnvLookup& env);

// The limits object of the thread's latest log line that records one, or null.
nlohmann::ordered_json codex_limits(const std::string& thread, const EnvLookup& env);

class CodexFollower {
 public:
  // `send` gets {"thread", "line"} records; `started` is when following began.
  // `existing`: the files (device, inode) that were there when the follow started; they are old
  // sessions and never followed. Identities, not times: the kernel stamps files with a clock a
  // tick behind the precise one, so times cannot tell "just before" from "just after".
  // `read_limit`: the most bytes read at once; a line longer than that is passed over.
  CodexFollower(std::function<void(nlohmann::ordered_json)> send, std::set<std::pair<uint64_t, uint64_t>> existing,
                size_t read_limit = kToolLineLimit);

  // One changed path (created, modified or renamed).
  void changed(const std::string& path);

 private:
  enum class State { Undecided, Followed, Ignored };
  struct LogFile {
    std::string thread;
    uint64_t offset = 0;
    State state = State::Undecided;
    bool skipping = false;  // inside a line too long to hand on
  };
  std::function<void(nlohmann::ordered_json)> send_;
  std::set<std::pair<uint64_t, uint64_t>> existing_;
  size_t read_limit_;
  std::mutex mutex_;
  std::map<std::string, LogFile> files_;
};

// The (device, inode) of every file below `folder` now.
std::set<std::pair<uint64_t, uint64_t>> existing_files(const std::filesystem::path& folder);

}  // namespace uvo
