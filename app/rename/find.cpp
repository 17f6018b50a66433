#include "app/rename/find.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/rename/conventions.hpp"
#include "app/rename/local_source.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/ssh.hpp"
#include "core/json/record.hpp"
#include "core/scan/scripts.hpp"
#include "core/ssh/exec.hpp"
#include "core/ssh/kept_exec.hpp"
#include "core/text/shell_quote.hpp"
#include "core/tree/project_filters.hpp"

namespace uvo::rename {

namespace {

// The request's filters, read with the rename request's own reader of them.
struct RequestFilters {
  ProjectFilters value;
  static std::expected<RequestFilters, std::string> read(const Json& json) {
    auto filters = read_project_filters(json);
    if (!filters) return std::unexpected(std::move(filters.error()));
    return RequestFilters{std::move(*filters)};
  }
};

}  // namespace

// An object, or an array of the values in declaration order whose last ones (`packages`,
// `name`) may be left off.
std::expected<RenameRequest, std::string> RenameRequest::read(const Json& value) {
  RenameRequest r;
  RequestFilters filters;
  // The calls below follow the declaration order that the array form relies on. `choice` is
  // optional but counts among the first seven values, so an array has to keep its place.
  JsonRecord f(value, "struct RenameRequest", JsonArrayForm{7, 9});
  f.required("roots", r.roots)
      .required("filters", filters)
      .required("path", r.path)
      .required("line", r.line)
      .required("col", r.col)
      .required("open", r.open)
      .optional("choice", r.choice)
      .optional("packages", r.packages)
      .optional("name", r.name);
  r.filters = std::move(filters.value);
  return f.finish(std::move(r));
}

std::optional<std::string> split_ssh_location(std::string_view id, std::string_view location) {
  if (!location.starts_with("ssh://")) return std::nullopt;
  std::string_view rest = location.substr(6);
  size_t slash = rest.find('/');
  if (rest.substr(0, slash) != id) return std::nullopt;
  return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
}

namespace {

// Raises the flag when the time is up, unless stopped first.
class Deadline {
 public:
  Deadline(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<std::atomic<bool>> fired,
           std::chrono::milliseconds limit)
      : thread_([this, flag = std::move(flag), fired = std::move(fired), limit] {
          std::unique_lock lock(mutex_);
          // The condition is tested under the lock before waiting, so a stop that comes before
          // this thread gets here is not missed.
          if (!done_.wait_for(lock, limit, [this] { return stopped_; })) {
            fired->store(true);
            flag->store(true);
          }
        }) {}
  // The destructor returns only after the thread has ended, since the jthread member joins; waking
  // it first keeps that from lasting until the limit.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace

CommandRunner session_runner(std::shared_ptr<SshSession> session,
                             std::shared_ptr<std::atomic<bool>> cancel,
                             std::chrono::milliseconds limit) {
  // The deadline needs a flag to raise even when the caller brings none. Copies of the runner
  // share it, so a timeout in one stops them all.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  return [session, cancel, limit](const std::string& script) -> RunnerResult {
    if (cancel->load()) return RunnerError{ssh_error_text(SshError::cancelled())};
    // The deadline raises the request's own flag: after a script ran out of time, nothing
    // more of this request goes to the server.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    std::optional<SshResult<ExecOutput>> out;
    {
      // The inner block ends the deadline before the result is looked at: its thread is joined by
      // then, so `timed_out` can no longer change below.
      Deadline deadline(cancel, timed_out, limit);
      const ExecLimits limits{.cancel = cancel.get(), .max_output = kRemoteOutputCap};
      out = session->shell ? kept_shell_run(*session->shell, script, limits)
                           : ssh_exec(*session->client->handle, sh_c_command(script), limits);
    }
    if (!*out) {
      // Asked first, because a timeout stops the script through the cancel flag and would
      // otherwise be reported as a cancellation. The limit is shown in whole seconds: 120000 ms
      // gives "120 s".
      if (timed_out->load())
        return RunnerError{"ssh: the server script took longer than " +
                           std::to_string(limit.count() / 1000) + " s"};
      return RunnerError{ssh_error_text(out->error())};
    }
    return std::move((*out)->stdout_bytes);
  };
}

Result<JsonText> rename_find_body(const std::optional<std::filesystem::path>& packages_dir, Ssh& ssh,
                              const RenameRequest& request,
                              std::shared_ptr<std::atomic<bool>> cancel) {
  // The lowered copy serves only this test; the path keeps its case for everything after it.
  // Another kind of file is an ordinary outcome, not an error, and is answered before a session is
  // asked for.
  std::string lower = php::lowercase_text(request.path);
  if (lower.size() < 4 || !lower.ends_with(".php"))
    return JsonText{php::outcome_json(php::NothingOutcome{"unsupported", ""})};
  std::vector<ConventionPackage> packages;
  if (packages_dir && !request.packages.empty())
    packages = gather_convention_packages(*packages_dir, request.packages);

  php::RenameInput input;
  input.line = request.line;
  input.col = request.col;
  input.choice = request.choice;
  input.new_name = request.name;

  if (!request.path.starts_with("ssh://")) {
    input.path = request.path;
    for (const auto& r : request.roots)
      if (!r.starts_with("ssh://")) input.roots.push_back(r);
    for (const auto& o : request.open)
      if (!o.path.starts_with("ssh://")) input.open.push_back(o);
    try {
      input.folders = local_folder_conventions(packages, input.path);
      ProjectFilters f = request.filters;
      // These names are added to a copy of the request's filters, whatever the user excluded. They
      // narrow the search for candidates, not the convention lookup above, which takes no filters.
      for (const char* name : {"vendor", "node_modules", "storage", ".git"}) f.folder_excludes.push_back(name);
      LocalSource source(input.roots, PathFilter::from(f), {"*.php"}, f.show_hidden, f.use_gitignore);
      return JsonText{php::outcome_json(php::plan_php_rename(input, source))};
    } catch (const std::exception& e) {
      return fail("rename.failed", e.what(), std::string(e.what()));
    }
  }

  std::string_view rest = std::string_view(request.path).substr(6);
  std::string id(rest.substr(0, rest.find('/')));
  auto session = ssh_session(ssh, id);
  if (!session) return std::unexpected(session.error());
  // This cannot be none: the id was cut from this same path.
  input.path = *split_ssh_location(id, request.path);
  for (const auto& r : request.roots)
    if (auto p = split_ssh_location(id, r)) input.roots.push_back(*p);
  for (const auto& o : request.open)
    if (auto p = split_ssh_location(id, o.path)) input.open.push_back({*p, o.text});

  CommandRunner runner = session_runner(*session, cancel);
  if (!packages.empty()) {
    auto folders = ancestor_folders(parent_folder(input.path), '/');
    // One script reads the files of all the folders, so detection costs a single command however
    // deep the file lies; the dump is then split by folder.
    auto script = scan::remote_read_files_script(folders, detect_scan_request(packages));
    RunnerResult r = runner(script);
    if (auto* e = std::get_if<RunnerError>(&r)) return fail("rename.remote", e->text, e->text);
    // A script that could not look would plan without the packages' conventions.
    auto finished = scan::finished_dump(std::get<std::string>(r));
    if (!finished) return fail("rename.remote", finished.error(), finished.error());
    auto dump = scan::parse_file_dump(*finished);
    input.folders = detect_folder_conventions(packages, folders, [&](const std::string& folder) {
      return files_under_folder(dump, folder);
    });
  }
  php::RenameOutcome outcome;
  std::optional<std::string> failure;
  try {
    SshSource source(input.roots, pruned_folder_names(request.filters.folder_excludes),
                     excluded_file_names(request.filters.file_excludes), {"*.php"}, runner);
    // The planner looks for the project's composer.json above the files it reads and reads it:
    // fetched with the first file, it costs no command of its own.
    source.look_ahead_for("composer.json");
    outcome = php::plan_php_rename(input, source);
    // A failed script is noted in the source, so it has to be asked for after planning. The
    // outcome is then discarded, as it may rest on incomplete answers.
    failure = source.failure();
  } catch (const std::exception& e) {
    return fail("rename.failed", e.what(), std::string(e.what()));
  }
  if (failure) return fail("rename.remote", *failure, *failure);
  if (auto* plan = std::get_if<php::RenamePlan>(&outcome)) {
    std::string prefix = "ssh://" + id;
    for (auto& f : plan->files) f.path = prefix + f.path;
    for (auto& u : plan->unread) u = prefix + u;
    if (plan->file_rename) {
      plan->file_rename->from = prefix + plan->file_rename->from;
      plan->file_rename->dir = prefix + plan->file_rename->dir;
    }
  }
  return JsonText{php::outcome_json(outcome)};
}

}  // namespace uvo::rename
