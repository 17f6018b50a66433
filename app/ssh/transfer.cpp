/*
 * Lets a caller start, cancel and pre-check SFTP copies between this machine and a server, or
 * between two servers. A copy registers a stop flag under its job id, opens SFTP sessions of its
 * own, runs to its end within the call and streams progress through a channel. Cancelling goes
 * through the job map in the shared state, guarded by its mutex, and sets the flag the copier was
 * handed. The check copies nothing: it reports which target names are already taken.
 */
#include "app/ssh/transfer.hpp"

#include <filesystem>

#include "app/command_table.hpp"
#include "app/ssh/connect.hpp"
#include "core/sftp/sftp.hpp"
#include "core/text/excerpt.hpp"
#include "core/transfer/copiers.hpp"
#include "core/transfer/names.hpp"
#include "core/transfer/progress.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using transfer::ConflictPolicy;
using transfer::Direction;

// Matching is exact, so case counts. The list of accepted words grows while the search runs and is
// used only when nothing matched: for the conflict policies it ends as `overwrite`, `skip`,
// `rename`. The array is taken by reference so that its length is deduced.
template <class T, size_t N>
std::expected<T, std::string> read_word(const Json& v, const std::pair<const char*, T> (&words)[N]) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  std::string names;
  for (const auto& [word, value] : words) {
    if (text == word) return value;
    names += (names.empty() ? "`" : ", `") + std::string(word) + "`";
  }
  return std::unexpected("unknown variant `" + excerpt(text) + "`, expected one of " + names);
}

// Wraps the enum because an enum cannot carry a static `read` of its own.
struct DirectionArg {
  Direction value;
  static std::expected<DirectionArg, std::string> read(const Json& v) {
    static const std::pair<const char*, Direction> words[] = {
        {"upload", Direction::Upload}, {"download", Direction::Download}, {"between", Direction::Between}};
    auto d = read_word(v, words);
    if (!d) return std::unexpected(d.error());
    return DirectionArg{*d};
  }
};

struct PolicyArg {
  ConflictPolicy value;
  static std::expected<PolicyArg, std::string> read(const Json& v) {
    static const std::pair<const char*, ConflictPolicy> words[] = {
        {"overwrite", ConflictPolicy::Overwrite}, {"skip", ConflictPolicy::Skip}, {"rename", ConflictPolicy::Rename}};
    auto p = read_word(v, words);
    if (!p) return std::unexpected(p.error());
    return PolicyArg{*p};
  }
};

// The initialisers are also what a copy runs with when the call gives no options at all.
struct TransferOptions {
  uint64_t limit_kbps = 0;
  bool keep_dates = false;
  bool resume = false;
  static std::expected<TransferOptions, std::string> read(const Json& v) {
    TransferOptions o;
    JsonFields f(v, "struct TransferOptions");
    f.optional("limitKbps", o.limit_kbps).optional("keepDates", o.keep_dates).optional("resume", o.resume);
    return f.finish(o);
  }
};

Json summary_json(const transfer::TransferSummary& s) {
  Json j = Json::object();
  j["files"] = s.files;
  j["folders"] = s.folders;
  j["bytes"] = s.bytes;
  j["skipped"] = s.skipped;
  j["targets"] = s.targets;
  j["leftOut"] = s.left_out;
  return j;
}

// The job's own SFTP session on the live session of `id`; `written`: the job writes there.
Result<std::shared_ptr<sftp::Sftp>> open_job_session(Ssh& state, const std::string& id, bool written) {
  auto session = written ? ssh_writable_session(state, id) : ssh_session(state, id);
  if (!session) return std::unexpected(session.error());
  auto opened = sftp::sftp_open((*session)->client->handle);
  // The error is moved out, so `opened` must not be read for it afterwards.
  if (!opened) return std::unexpected(ssh_error_key(std::move(opened.error())));
  return *opened;
}

Result<Json> ssh_transfer(Ssh& state, std::string job, std::string connection, DirectionArg direction,
                          std::vector<std::string> sources, std::string target, PolicyArg on_conflict,
                          std::optional<std::string> target_connection, std::optional<TransferOptions> options,
                          Channel progress) {
  // Registered before any session is opened, so a cancel that arrives while connecting already
  // finds the flag. Being a local declared first, it outlives the copy that points into it and
  // removes the job on every return path.
  TransferRegistration registration(state, job);
  // `connection` is the written side only for an upload; a download or a copy between servers just
  // reads from it.
  auto source = open_job_session(state, connection, direction.value == Direction::Upload);
  if (!source) return std::unexpected(source.error());
  // Stays null unless the direction is Between, the one case below that dereferences it.
  std::shared_ptr<sftp::Sftp> destination;
  if (direction.value == Direction::Between) {
    if (!target_connection) return fail("ssh.offline", "no target server");
    auto other = open_job_session(state, *target_connection, true);
    if (!other) return std::unexpected(other.error());
    destination = *other;
  }
  TransferOptions o = options.value_or(TransferOptions{});
  transfer::CopyJob copy;
  copy.policy = on_conflict.value;
  // Shifting by 10 multiplies by 1024, so 500 becomes 512000. A value above UINT64_MAX >> 10 would
  // lose its high bits, and 2^54 would end up as 0, so such limits are pinned to the maximum
  // instead.
  copy.options.rate = o.limit_kbps > (UINT64_MAX >> 10) ? UINT64_MAX : o.limit_kbps << 10;
  copy.options.keep_dates = o.keep_dates;
  copy.options.resume = o.resume;
  copy.cancel = &registration.flag();
  transfer::ProgressThrottle throttle;
  auto send = [&](const transfer::TransferProgress& p) { progress.send_json(transfer::progress_json(p)); };
  transfer::TransferProgress last;
  // `last` is stored before the throttle decides, so it holds the newest state even when nothing
  // was sent. The lambda captures by reference, which holds because the copy finishes inside this
  // call.
  copy.progress = [&](const transfer::TransferProgress& p) {
    last = p;
    transfer::emit_transfer_progress(throttle, send, p, transfer::system_transfer_clock());
  };
  SshResult<transfer::TransferSummary> done;
  switch (direction.value) {
    case Direction::Upload: done = transfer::upload_files(**source, sources, target, copy); break;
    case Direction::Download: done = transfer::download_files(**source, sources, target, copy); break;
    case Direction::Between:
      done = transfer::transfer_between(**source, *destination, sources, target, copy);
      // Closed before `done` is looked at, so success and failure both release the session; the
      // same goes for the source below.
      sftp::sftp_close(destination);
      break;
  }
  sftp::sftp_close(*source);
  if (!done) {
    // The card keeps what was copied when the job failed, even if the throttle held that back.
    if (done.error().kind != SshError::Kind::Cancelled) send(last);
    return std::unexpected(ssh_error_key(std::move(done.error())));
  }
  return summary_json(*done);
}

void ssh_transfer_cancel(Ssh& state, std::string job) { cancel_transfer(state, job); }

// Returns the names as they would appear at the target, not the source paths. Sources are looked
// at one by one, so two that share a taken name list it twice.
Result<std::vector<std::string>> ssh_transfer_check(Ssh& state, std::string connection, DirectionArg direction,
                                                    std::vector<std::string> sources, std::string target,
                                                    std::optional<std::string> target_connection) {
  // Each name is there, absent, or could not be looked at: the last fails the check, so that a
  // copy never runs as if nothing stood in its way.
  std::vector<std::string> found;
  if (direction.value == Direction::Download) {
    for (const auto& source : sources) {
      // A source that cannot be normalised is still checked, under its raw text, instead of ending
      // the whole check.
      auto plain = transfer::normalise_remote_source(source);
      // Only a download passes the name through `local_safe_name`, since here it lands on the
      // local disk; the adjusted name is the one looked up and reported.
      std::string name = transfer::local_safe_name(transfer::remote_source_name(plain ? *plain : source));
      auto taken = transfer::local_taken((std::filesystem::path(target) / name).string());
      if (!taken) return std::unexpected(ssh_error_key(std::move(taken.error())));
      if (*taken) found.push_back(name);
    }
    return found;
  }
  bool upload = direction.value == Direction::Upload;
  // The server that would receive the files: the connection itself for an upload, the target
  // connection between two servers.
  std::string written = upload ? connection : target_connection.value_or("");
  auto session = ssh_session(state, written);
  if (!session) return std::unexpected(session.error());
  // Looks through the SFTP handle the live session already holds, unlike a copy, which opens its
  // own.
  if (!(*session)->files) return fail("ssh.offline", "not connected: " + written, written);
  for (const auto& source : sources) {
    std::string name;
    if (upload) {
      // The name the upload itself will give the source.
      auto plain = transfer::normalise_upload_source(source);
      name = transfer::local_source_name(plain ? *plain : source);
    } else {
      auto plain = transfer::normalise_remote_source(source);
      name = transfer::remote_source_name(plain ? *plain : source);
    }
    auto taken = transfer::remote_taken(*(*session)->files, sftp::remote_join(target, name));
    if (!taken) return std::unexpected(ssh_error_key(std::move(taken.error())));
    if (*taken) found.push_back(name);
  }
  return found;
}

}  // namespace

// Each registration makes a fresh flag. Reusing an id replaces the map entry, so a cancel then
// reaches the newer job while the older one keeps its own flag. The body must use `job_`, as `job`
// has been moved from.
TransferRegistration::TransferRegistration(Ssh& state, std::string job)
    : state_(state), job_(std::move(job)), flag_(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard lock(state_.jobs_mutex);
  state_.jobs[job_] = flag_;
}

TransferRegistration::~TransferRegistration() {
  std::lock_guard lock(state_.jobs_mutex);
  // A later job under the same id keeps its entry.
  if (auto it = state_.jobs.find(job_); it != state_.jobs.end() && it->second == flag_) state_.jobs.erase(it);
}

// Only raises the flag and returns without waiting for the copy to stop. An unknown or finished
// job is ignored, and a repeated cancel changes nothing. The lock keeps the entry from being
// erased between lookup and store.
void cancel_transfer(Ssh& state, const std::string& job) {
  std::lock_guard lock(state.jobs_mutex);
  if (auto it = state.jobs.find(job); it != state.jobs.end()) it->second->store(true);
}

// The argument names follow the order of each handler's parameters after `state`, so a change to a
// signature has to be mirrored here.
void bind_ssh_transfer_commands(CommandTable& table) {
  table.bind("ssh_transfer", command(&ssh_transfer, "job", "connection", "direction", "sources", "target",
                                     "onConflict", "targetConnection", "options", "progress"));
  table.bind("ssh_transfer_cancel", command(&ssh_transfer_cancel, "job"));
  table.bind("ssh_transfer_check",
             command(&ssh_transfer_check, "connection", "direction", "sources", "target", "targetConnection"));
}

}  // namespace uvo
