/*
 * Connects named commands to the search, replace and file index code and turns their results into
 * JSON replies. A search returns its id at once, while a local part and one part per connected
 * server run in the background, stream to the channel and share one tally and one cancel flag.
 * Cancelling finds that flag by id in the jobs map, under its lock. The index commands share a
 * second map, keyed by window label behind a reader-writer lock.
 */
#include "app/search/commands.hpp"

#include <functional>
#include <memory>

#include "app/search/replace_files.hpp"
#include "app/ssh/connect.hpp"
#include "app/state/search.hpp"
#include "app/state/ssh.hpp"
#include "core/fuzzy/fuzzy.hpp"
#include "core/search/project_find.hpp"
#include "core/ssh/search.hpp"
#include "core/walk/walk.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

// The reply is only the id. Matches, the final record and even an invalid pattern are reported on
// the channel.
Result<uint64_t> find_in_files(App& app, Search& search, Ssh& ssh, FindRequest request,
                               Channel channel) {
  uint64_t id = search.next_job.fetch_add(1) + 1;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // Registered before any part starts, so the id can be cancelled as soon as the caller has it.
    std::lock_guard lock(search.jobs_lock);
    search.jobs[id] = cancel;
  }
  // Server roots are searched by one part per connection with a live session. A server that is
  // not connected fails its part, so the search ends in an error naming it and never reads as
  // "no match there".
  FindRoots roots = split_find_roots(request.roots);
  std::vector<std::pair<std::shared_ptr<SshSession>, std::shared_ptr<RemoteFind>>> remote;
  std::vector<std::string> offline;
  for (auto& [connection, paths] : roots.remote) {
    auto session = ssh_session(ssh, connection);
    if (!session) {
      offline.push_back(connection + ": not connected; its files were not searched");
      continue;
    }
    auto part = std::make_shared<RemoteFind>();
    part->connection = connection;
    part->paths = std::move(paths);
    // Each server gets a full copy of the request, so this loop has to run before the pattern and
    // masks are moved out below.
    part->request = request;
    remote.emplace_back(std::move(*session), std::move(part));
  }

  auto job = std::make_shared<LocalFind>();
  job->roots = std::move(roots.local);
  job->pattern = std::move(request.pattern);
  job->walk = WalkOptions{
      .max_file_size = request.max_file_size,
      .masks = std::move(request.masks),
      .filter = PathFilter::from(request.filters),
      .show_hidden = request.filters.show_hidden,
      .use_gitignore = request.filters.use_gitignore,
  };
  job->max_results = request.max_results;
  // The local part counts even without local roots. With one connected and one offline server the
  // tally expects 1 + 1 + 1 = 3 parts.
  auto tally = std::make_shared<SearchTally>(unsigned(1 + remote.size() + offline.size()));
  // The local part is still running, so these never send the final record.
  SearchSink unused = [](std::string) {};
  for (auto& message : offline) finish_search_part(*tally, unused, std::unexpected(std::move(message)));
  // A server's part lasts as long as its search there: on a thread of its own, not the pool's.
  for (auto& [session, part] : remote) {
    // Captured by value because the task outlives this call; the shared pointers keep the session,
    // part, flag and tally alive until it ends.
    std::function<void()> task = [session, part, cancel, tally, channel] {
      SearchSink send = [&](std::string record) { channel.send_json(std::move(record)); };
      BatchSink send_batch = [&](std::string batch) { channel.send_bytes(std::move(batch)); };
      auto outcome = remote_search_task(*session->client->handle, session->files, *part, *cancel, send_batch);
      finish_search_part(*tally, send, outcome);
    };
    // The thread gets a copy, so the task is still intact for the pool if no thread could be
    // started. Dropping it would leave the tally one part short of its final record.
    if (!app.runtime().spawn_thread(task)) app.runtime().spawn_blocking(std::move(task));
  }
  app.runtime().spawn_blocking([job, cancel, tally, channel] {
    find_worker(
        *job, *cancel, *tally, [&](std::string record) { channel.send_json(std::move(record)); },
        [&](std::string batch) { channel.send_bytes(std::move(batch)); });
  });
  return id;
}

// An unknown or already cancelled id is ignored, so cancelling twice does no harm.
void find_cancel(Search& search, uint64_t id) {
  std::lock_guard lock(search.jobs_lock);
  auto it = search.jobs.find(id);
  if (it == search.jobs.end()) return;
  // The running parts hold the flag through their own pointers, so erasing the entry does not take
  // it from them.
  it->second->store(true);
  search.jobs.erase(it);
}

Result<Json> replace_in_files_command(std::vector<std::string> paths, FindRequest request,
                                      std::string replacement,
                                      std::optional<std::vector<OpenText>> open) {
  auto summary = replace_in_files(paths, request.pattern, replacement, open ? *open : std::vector<OpenText>{});
  // Only a bad pattern fails the call; trouble with single files is listed in "skipped".
  if (!summary) return fail("search.pattern", summary.error(), summary.error());
  Json skipped = Json::array();
  for (const auto& s : summary->skipped)
    skipped.push_back(Json{{"path", s.path}, {"reason", s.reason}});
  Json reply{{"files", summary->files},
             {"replacements", summary->replacements},
             {"skipped", std::move(skipped)}};
  // Only asked for by a caller that sent open texts, so the reply stays as it was otherwise.
  if (open) {
    Json texts = Json::array();
    for (auto& doc : summary->open) {
      Json changes = Json::array();
      for (auto& c : doc.changes)
        changes.push_back(Json{{"from", c.from}, {"to", c.to}, {"insert", std::move(c.insert)}});
      texts.push_back(Json{{"path", std::move(doc.path)}, {"changes", std::move(changes)}});
    }
    reply["open"] = std::move(texts);
  }
  return reply;
}

uint64_t files_index(CallingWindow window, Search& search, std::vector<std::string> roots,
                     ProjectFilters filters) {
  PathFilter filter = PathFilter::from(filters);
  // Built before the lock is taken, so queries keep using the old list during a long walk.
  FileIndex index = index_files(roots, filter, filters.show_hidden, filters.use_gitignore);
  uint64_t count = index.size();
  FileIndex old;
  {
    std::unique_lock lock(search.indexes_lock);
    old = std::exchange(search.indexes[window.label], std::move(index));
  }
  return count;  // the replaced list is freed here, outside the lock
}

Json files_query(CallingWindow window, Search& search, std::string query, uint64_t limit) {
  // Held until the rows are built, since the query reads the index in place. Readers share the
  // lock; a new index waits for them to swap in.
  std::shared_lock lock(search.indexes_lock);
  auto it = search.indexes.find(window.label);
  // Null tells the caller to build an index first; an empty array means that nothing matched.
  if (it == search.indexes.end()) return nullptr;
  Json rows = Json::array();
  for (auto& hit : fuzzy_query(it->second, query, limit))
    rows.push_back(Json{
        {"path", std::move(hit.path)}, {"score", hit.score}, {"indices", std::move(hit.indices)}});
  return rows;
}

void files_invalidate(CallingWindow window, Search& search) {
  search.drop_index(window.label);
}

}  // namespace

void bind_search_commands(CommandTable& table) {
  // The names label the parameters read from the payload, in order. The state objects and the
  // calling window are not listed.
  table.bind("find_in_files", command(&find_in_files, "request", "channel"));
  table.bind("find_cancel", command(&find_cancel, "id"));
  table.bind("replace_in_files",
             command(&replace_in_files_command, "paths", "request", "replacement", "open"));
  table.bind("files_index", command(&files_index, "roots", "filters"));
  table.bind("files_query", command(&files_query, "query", "limit"));
  table.bind("files_invalidate", command(&files_invalidate));
}

}  // namespace uvo
