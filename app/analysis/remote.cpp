#include "app/analysis/remote.hpp"

#include "app/ssh/connect.hpp"
#include "core/ssh/kept_exec.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"

namespace uvo {

namespace {

// The listing holds at most 20,001 paths; no path is longer than this.
constexpr uint64_t kListingKeep = (kGatherFileLimit + 1) * 4097ull;
// What the read scripts of one gathering may bring back altogether.
constexpr uint64_t kDumpKeep = kGatherTotalLimit + 16 * 1024 * 1024;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count());
}

}  // namespace

CommandError no_folder(const std::string& root) {
  return command_error("analysis.noFolder", "no folder " + root, root);
}

Result<AnalysisLocation> analysis_session(Ssh& ssh, const std::optional<std::string>& connection,
                                          std::string root, bool may_write) {
  if (!connection || connection->empty()) return AnalysisLocation{std::move(root), nullptr};
  auto session = may_write ? ssh_writable_session(ssh, *connection) : ssh_session(ssh, *connection);
  if (!session) return std::unexpected(session.error());
  return AnalysisLocation{std::move(root), std::move(*session)};
}

AnalysisJobGuard::AnalysisJobGuard(Analysis& analysis, const std::optional<std::string>& id)
    : analysis_(analysis), id_(id.value_or("")), job_(std::make_shared<AnalysisJob>()) {
  if (id_.empty()) return;
  std::lock_guard lock(analysis_.jobs_mutex);
  analysis_.jobs[id_] = job_;
}

AnalysisJobGuard::~AnalysisJobGuard() {
  if (id_.empty()) return;
  std::lock_guard lock(analysis_.jobs_mutex);
  analysis_.jobs.erase(id_);
}

void cancel_analysis_job(Analysis& analysis, const std::string& id) {
  std::lock_guard lock(analysis.jobs_mutex);
  auto it = analysis.jobs.find(id);
  if (it != analysis.jobs.end()) it->second->stop();
}

std::optional<SshResult<ExecOutput>> bounded_remote_exec(const std::shared_ptr<SshSession>& session,
                                                         const std::string& command, uint64_t keep,
                                                         std::chrono::milliseconds timeout,
                                                         const std::atomic<bool>* stop) {
  if (!session || !session->client || !session->client->handle)
    return SshResult<ExecOutput>(std::unexpected(SshError::connect("the connection has ended")));
  // On the caller's thread: the exec lets go of the session while it waits and looks at the stop
  // and the limit at least every 100 ms (its channel's open too), so nothing of the run outlives
  // this call or the connection.
  ExecLimits limits;
  limits.cancel = stop;
  limits.keep_per_stream = keep;
  limits.until = std::chrono::steady_clock::now() + timeout;
  auto result = ssh_exec(*session->client->handle, command, limits);
  if (!result && result.error().kind == SshError::Kind::Cancelled) return std::nullopt;
  return result;
}

Result<ExecOutput> run_remote_script(const std::shared_ptr<SshSession>& session, const std::string& script,
                                     uint64_t keep, std::chrono::milliseconds timeout,
                                     const std::atomic<bool>* stop) {
  if (!session || !session->client || !session->client->handle)
    return fail("ssh.connect", "the connection has ended");
  std::optional<SshResult<ExecOutput>> out;
  if (session->shell) {
    // On the connection's kept shell: a login shell whose start-up files take seconds is paid
    // once for the connection, not once for each of an analysis's scripts.
    ExecLimits limits;
    limits.cancel = stop;
    limits.keep_per_stream = keep;
    limits.until = std::chrono::steady_clock::now() + timeout;
    out = kept_shell_run(*session->shell, script, limits);
    if (!*out && out->error().kind == SshError::Kind::Cancelled) out.reset();
  } else {
    out = bounded_remote_exec(session, sh_c_command(script), keep, timeout, stop);
  }
  if (!out) {
    const char* text = stop && stop->load() ? "the remote command was stopped"
                                            : "the server did not finish the command in time";
    return fail("analysis.failed", text, text);
  }
  if (!*out) return std::unexpected(ssh_error_key(out->error()));
  return std::move(**out);
}

Result<GatheredProject> gather_remote_files(const std::shared_ptr<SshSession>& session, const std::string& root,
                                            const GatherPlan& plan) {
  auto listing = run_remote_script(session, remote_listing_script(root, plan), kListingKeep);
  if (!listing) return std::unexpected(listing.error());
  if (listing->exit == 3u) return std::unexpected(no_folder(root));
  GatheredProject out;
  auto paths = parse_listing(listing->stdout_bytes, out.truncated);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& path : paths) out.files.emplace(path, std::nullopt);
  uint64_t budget = kDumpKeep;
  for (const std::string& script : remote_read_scripts(root, plan, paths)) {
    if (budget == 0) break;
    auto dump = run_remote_script(session, script, budget);
    if (!dump) return std::unexpected(dump.error());
    budget -= std::min<uint64_t>(budget, dump->stdout_bytes.size());
    // A record cut by the budget is left out rather than kept short.
    ProjectFiles read;
    std::optional<std::string> cut;
    parse_file_dump(dump->stdout_bytes, read, &cut);
    if (cut) read.erase(*cut);
    for (auto& [path, text] : read) {
      auto it = out.files.find(path);
      if (it != out.files.end()) it->second = std::move(text);
    }
  }
  return out;
}


Result<RunOutput> run_php(const AnalysisLocation& location, const RunSpec& spec,
                          const std::vector<std::string>& args, AnalysisJob& job) {
  auto start = std::chrono::steady_clock::now();
  auto timeout = effective_timeout(spec.timeout_secs);
  RunOutput out;
  if (!location.remote()) {
    auto run = run_local_php(location.root, spec.php, args, timeout, &job.stopped);
    if (!run) {
      std::string text = run.error().error.text();
      if (run.error().started) return fail("analysis.failed", text, text);
      return fail("analysis.phpStart", text, spec.php);
    }
    out.status = run->status;
    out.stopped = run->stopped;
    out.stdout_text = capped_text(run->stdout_bytes);
    out.stderr_text = capped_text(run->stderr_bytes);
    out.ms = elapsed_ms(start);
    out.command = spec.php;
    for (const auto& arg : args) out.command += " " + display_arg(arg);
    return out;
  }

  std::string connected = spec.connected.value_or("");
  // su and sudo would read such a name ("-", "-p") as one of their options.
  if (spec.run_as && trim_white(*spec.run_as).starts_with('-'))
    return fail("analysis.runAs", "a user name cannot begin with \"-\"", trim_white(*spec.run_as));
  std::vector<std::string> shown;
  for (const auto& arg : args) shown.push_back(display_arg(arg));
  std::string line = build_remote_php_command(location.root, spec.php, args, spec.run_as, connected);
  out.command = build_remote_php_command(location.root, spec.php, shown, spec.run_as, connected);

  auto waited = bounded_remote_exec(location.session, sh_c_command(line), kRunOutputCap, timeout, &job.stopped);
  if (!waited) {
    out.stopped = true;
    out.ms = elapsed_ms(start);
    return out;
  }
  auto& result = *waited;
  if (!result) return std::unexpected(ssh_error_key(result.error()));
  if (result->exit) out.status = int64_t(*result->exit);
  out.stdout_text = capped_text(result->stdout_bytes);
  out.stderr_text = capped_text(result->stderr_bytes);
  out.ms = elapsed_ms(start);
  return out;
}

}  // namespace uvo
