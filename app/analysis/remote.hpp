#pragma once
// Where an analysis command works (this computer, or a live SSH session and a server path),
// the jobs that analysis_cancel can stop, and the runs: gathering, PHP and the server probe.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/analysis.hpp"
#include "app/state/ssh.hpp"
#include "core/analysis/gather.hpp"
#include "core/analysis/php_run.hpp"
#include "core/error/command_error.hpp"
#include "core/ssh/exec.hpp"

namespace uvo {

struct AnalysisLocation {
  std::string root;
  std::shared_ptr<SshSession> session;  // null on this computer
  bool remote() const { return session != nullptr; }
};

// Absent or empty connection: this computer; otherwise the live session ("ssh.offline"). A run
// that `may_write` (PHP code of the user's or of a profile's action) is refused on a read-only
// connection ("ssh.readOnly"): nothing tells what such code does to the server.
Result<AnalysisLocation> analysis_session(Ssh& ssh, const std::optional<std::string>& connection,
                                          std::string root, bool may_write = false);

// A run's registration under its job id, released when the guard goes.
class AnalysisJobGuard {
 public:
  AnalysisJobGuard(Analysis& analysis, const std::optional<std::string>& id);
  ~AnalysisJobGuard();
  AnalysisJobGuard(const AnalysisJobGuard&) = delete;
  AnalysisJobGuard& operator=(const AnalysisJobGuard&) = delete;
  AnalysisJob& job() { return *job_; }

 private:
  Analysis& analysis_;
  std::string id_;
  std::shared_ptr<AnalysisJob> job_;
};

void cancel_analysis_job(Analysis& analysis, const std::string& id);

// How long one remote script may take before its channel is closed: a server command that never
// ends (a hung interpreter, a stalled file system) must not hold the command for good.
constexpr std::chrono::milliseconds kRemoteScriptTimeout{std::chrono::minutes(3)};

// One command on the session, waited for at most `timeout` and until `stop` (if given) is raised;
// then the channel is closed and nullopt is the answer. Each stream is kept up to `keep` bytes.
std::optional<SshResult<ExecOutput>> bounded_remote_exec(const std::shared_ptr<SshSession>& session,
                                                         const std::string& command, uint64_t keep,
                                                         std::chrono::milliseconds timeout,
                                                         const std::atomic<bool>* stop = nullptr);

// One script on the session (on its kept shell when it has one, else as "sh -c '<script>'" on a
// channel of its own), each stream kept up to `keep` bytes; past the
// time limit or a stop it fails with "analysis.failed".
Result<ExecOutput> run_remote_script(const std::shared_ptr<SshSession>& session, const std::string& script,
                                     uint64_t keep, std::chrono::milliseconds timeout = kRemoteScriptTimeout,
                                     const std::atomic<bool>* stop = nullptr);

Result<GatheredProject> gather_remote_files(const std::shared_ptr<SshSession>& session, const std::string& root,
                                            const GatherPlan& plan);
Result<RunOutput> run_php(const AnalysisLocation& location, const RunSpec& spec,
                          const std::vector<std::string>& args, AnalysisJob& job);

CommandError no_folder(const std::string& root);

}  // namespace uvo
