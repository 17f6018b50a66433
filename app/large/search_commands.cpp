/*
 * Searches a large document in two ways: as a background job that later calls poll, page through
 * and clear, or directly within the call for a single hit or a capped list. Starting a job puts a
 * record in the session's current_search, guarded by search_mutex, with the query, the job and the
 * document revision it began from. Status, index and find work on a copy of that record, so the
 * mutex is held only for the copy. Where the document can be searched by its remote helper, the
 * helper does the scanning; otherwise a local byte source is scanned.
 */
#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>

#include "app/large/commands.hpp"
#include "app/large/replies.hpp"
#include "app/large_remote/remote.hpp"
#include "large/hit_rows.hpp"
#include "large/search_job.hpp"
#include "platform/io_error.hpp"
#include "shell/command.hpp"

namespace uvo {
namespace {

using large::LargeSession;
using large::SearchError;

// This block size is for the two direct searches; the background search leaves the block in its
// parameters at the default.
constexpr uint64_t kScanBlock = 4194304;
constexpr size_t kFindAllLimit = 10000;

// Starts the detached "uvo-code-search" thread (2 MiB of stack); the OS's text on failure.
std::optional<std::string> start_search_thread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // pthread_create hands over a single pointer, and the body must outlive this call, so it moves
  // to the heap.
  auto* owned = new std::function<void()>(std::move(body));
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        // From here the thread owns the body, and its captures are released when the thread
        // function returns.
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
        pthread_setname_np(pthread_self(), "uvo-code-search");
        (*fn)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the pointer over, so it is still owned here. After a successful start it must
    // not be touched, because the thread may already have deleted it.
    delete owned;
    return os_error_text(rc);
  }
  return std::nullopt;
}

// Returns the new search's id without waiting for the scan. Each failure returns before the record
// is exchanged, so a bad pattern or a thread that can't start leaves the previous search in place
// and running.
Result<uint64_t> large_search_start(Sessions& sessions, uint64_t id, QueryArg query) {
  auto found = sessions.find_session(id);
  if (!found) return std::unexpected(found.error());
  LargeSession& session = **found;
  // The revision is read before the source. If an edit lands between the two, the record holds the
  // older revision and is reported as stale, rather than passing for a search of the current text.
  const uint64_t revision = large::document_revision(session);
  std::shared_ptr<const large::ByteSource> source = large::search_source(session);
  const uint64_t total = source->len();
  const large::Encoding encoding = session.encoding();
  auto compiled = large::compile_query(query.query, large::kRegexLongest, encoding);
  if (!compiled) return std::unexpected(search_error_reply(compiled.error()));
  // The job is shared by the thread, which fills it, and the session's record, which is read for
  // progress and hits. Either may let go first.
  auto job = std::make_shared<large::SearchJob>(total);
  large::SearchParams params;
  params.encoding = encoding;
  // A server file its helper serves is searched on the server.
  auto remote = agent_searchable(session);
  // All captures are copies, since the detached thread can outlive this call and its arguments.
  // The source is held by shared pointer and so stays alive for the whole scan.
  if (auto failed = start_search_thread([job, source, query = *compiled, params, remote,
                                         dto = query.query] {
        if (remote)
          agent_search(*remote, dto, *job);
        else
          large::run_search(*job, *source, query, params);
      }))
    return std::unexpected(search_error_reply(SearchError{SearchError::Kind::Spawn, *failed}));

  // fetch_add returns the value before the addition, so a counter at 6 gives id 7 and two starts
  // at the same time can't share an id.
  const uint64_t search_id = session.search_counter.fetch_add(1) + 1;
  // Declared outside the locked block so that the old record, perhaps the last owner of its job,
  // is destroyed after the mutex is released.
  std::optional<LargeSession::SearchRecord> previous;
  {
    std::lock_guard lock(session.search_mutex);
    previous =
        std::exchange(session.current_search,
                      LargeSession::SearchRecord{query.query, job, *compiled, search_id, revision});
  }
  // The replaced job is told to stop only once the new one is in place. Its thread is not waited
  // for; it keeps its own reference to the job.
  if (previous && previous->job) previous->job->stop = true;
  return search_id;
}

// The current search's record, copied under the search mutex.
std::optional<LargeSession::SearchRecord> current_record(LargeSession& session) {
  std::lock_guard lock(session.search_mutex);
  return session.current_search;
}

// Gives null when the session has no current search, which is not an error.
Result<Json> large_search_status(Sessions& sessions, uint64_t id) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  const uint64_t revision = large::document_revision(**session);
  auto record = current_record(**session);
  if (!record) return Json(nullptr);
  const large::SearchStatus s = large::search_status(*record->job);
  Json out = Json::object();
  out["id"] = record->id;
  out["scannedBytes"] = s.scanned_bytes;
  out["totalBytes"] = s.total_bytes;
  out["count"] = s.count;
  out["stored"] = s.stored;
  out["done"] = s.done;
  out["cancelled"] = s.cancelled;
  out["error"] = s.error ? Json(*s.error) : Json(nullptr);
  out["elapsedMs"] = s.elapsed_ms;
  // A search begun at revision 5 is stale once the document is at revision 6. Its counts are still
  // reported, and the caller decides what to do with them.
  out["stale"] = record->start_revision != revision;
  return out;
}

Result<Json> large_search_hits(Sessions& sessions, uint64_t id, uint64_t from, uint64_t max) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  // One call asks for at most 1000 rows: a max of 5000 becomes 1000, so a caller wanting more has
  // to move `from` forward.
  auto rows = large::search_hits_page(**session, from, std::min<uint64_t>(max, 1000));
  if (!rows) return fail(rows.error());
  Json out = Json::array();
  for (const auto& row : *rows) {
    Json r = Json::object();
    r["offset"] = row.offset;
    r["len"] = row.len;
    r["line"] = row.line ? Json(*row.line) : Json(nullptr);
    r["preview"] = row.preview;
    // The second number is a length, not an end: 5 characters before a match of 3 gives [5, 3],
    // not [5, 8].
    r["previewMatch"] = Json::array({row.chars_before, row.match_chars});
    out.push_back(std::move(r));
  }
  return out;
}

// Null means there is no current search; the numbering itself comes from the hits of the recorded
// job.
Result<Json> large_search_index_at(Sessions& sessions, uint64_t id, uint64_t offset) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  auto record = current_record(**session);
  if (!record) return Json(nullptr);
  return large::hit_number_at(*record->job, offset);
}

Result<void> large_search_clear(Sessions& sessions, uint64_t id) {
  auto session = sessions.find_session(id);
  if (!session) return std::unexpected(session.error());
  large::clear_search(**session);
  return {};
}

Json hit_json(const large::SearchHit& hit) {
  return Json{{"offset", hit.offset}, {"len", hit.len}};
}

// Finds the nearest hit from an offset, trying the cheapest source first: the hits of the recorded
// search, then the remote helper, then a local scan that wraps round the document. Null means no
// hit, and the recorded search is left as it is.
Result<Json> large_find(Sessions& sessions, uint64_t id, QueryArg query, uint64_t from,
                        bool forward) {
  auto found = sessions.find_session(id);
  if (!found) return std::unexpected(found.error());
  LargeSession& session = **found;
  const auto direction = forward ? large::Direction::Forward : large::Direction::Backward;

  // A finished search for the same query over the same document answers from its hits.
  if (auto record = current_record(session);
      record && record->query == query.query &&
      large::document_revision(session) == record->start_revision) {
    // There are two levels of optional here. An empty outer one means the job can't answer and the
    // search goes on below; an empty inner one is a definite "no hit" and is returned as null.
    if (auto stored = large::next_stored_hit(*record->job, from, direction))
      return *stored ? hit_json(**stored) : Json(nullptr);
  }

  if (auto remote = agent_searchable(session)) {
    auto hit = agent_find(*remote, query.query, from, forward);
    if (!hit) return std::unexpected(search_error_reply(hit.error()));
    return *hit ? hit_json(**hit) : Json(nullptr);
  }
  std::shared_ptr<const large::ByteSource> source = large::search_source(session);
  const large::Encoding encoding = session.encoding();
  auto compiled = large::compile_query(query.query, large::kRegexLongest, encoding);
  if (!compiled) return std::unexpected(search_error_reply(compiled.error()));
  large::ScanContext context(*source, *compiled, kScanBlock, encoding);
  const uint64_t length = source->len();
  // An offset past the end counts as the end. With length 100 and from 500, a forward search has
  // an empty first range and finds its hit in the wrapped one.
  const uint64_t f = std::min(from, length);
  // With length 100 and from 40, forward scans 40 to 100 and then 0 to 40; backward scans 0 to 40
  // and then 40 to 100, taking the last hit in each range.
  auto hit = forward ? large::find_first_in_range(context, f, length)
                     : large::find_last_in_range(context, 0, f, kScanBlock);
  // The wrap runs only if the first range was read without error and held no hit. A read error in
  // either range reaches the check below.
  if (hit && !*hit)
    hit = forward ? large::find_first_in_range(context, 0, f)
                  : large::find_last_in_range(context, f, length, kScanBlock);
  if (!hit) return std::unexpected(search_error_reply(large::search_read_error(hit.error())));
  return *hit ? hit_json(**hit) : Json(nullptr);
}

// Answers within the call and keeps its job on the stack, so the session's current search is
// neither used nor replaced.
Result<Json> large_find_all(Sessions& sessions, uint64_t id, QueryArg query) {
  auto found = sessions.find_session(id);
  if (!found) return std::unexpected(found.error());
  LargeSession& session = **found;
  if (auto remote = agent_searchable(session)) {
    auto hits = agent_find_all(*remote, query.query, kFindAllLimit);
    if (!hits) return std::unexpected(search_error_reply(hits.error()));
    Json out = Json::array();
    for (const auto& hit : *hits) out.push_back(hit_json(hit));
    return out;
  }
  std::shared_ptr<const large::ByteSource> source = large::search_source(session);
  const large::Encoding encoding = session.encoding();
  auto compiled = large::compile_query(query.query, large::kRegexLongest, encoding);
  if (!compiled) return std::unexpected(search_error_reply(compiled.error()));
  // The background search's parallel scan, run here and stopped once the first hits are kept;
  // its merge keeps document order and the matches a sequential scan finds.
  large::SearchJob job(source->len(), kFindAllLimit);
  large::SearchParams params;
  params.encoding = encoding;
  params.block = kScanBlock;
  // This is the same limit the job was built with; change the two together.
  params.hit_cap = kFindAllLimit;
  params.stop_when_full = true;
  large::run_search(job, *source, *compiled, params);
  // A read error discards the hits already kept, so the caller gets a full answer or an error, not
  // a partial list.
  if (job.error)
    return std::unexpected(
        search_error_reply(large::SearchError{large::SearchError::Kind::Read, *job.error}));
  const std::vector<large::SearchHit>& hits = job.hits;
  Json out = Json::array();
  for (const auto& hit : hits) out.push_back(hit_json(hit));
  return out;
}

}  // namespace

// The names label the JSON arguments in the order of each function's parameters after `Sessions&`.
// Reordering parameters means reordering names here too.
void bind_large_search_commands(CommandTable& table) {
  table.bind("large_search_start", command(&large_search_start, "id", "query"));
  table.bind("large_search_status", command(&large_search_status, "id"));
  table.bind("large_search_hits", command(&large_search_hits, "id", "from", "max"));
  table.bind("large_search_index_at", command(&large_search_index_at, "id", "offset"));
  table.bind("large_search_clear", command(&large_search_clear, "id"));
  table.bind("large_find", command(&large_find, "id", "query", "from", "forward"));
  table.bind("large_find_all", command(&large_find_all, "id", "query"));
}

}  // namespace uvo
