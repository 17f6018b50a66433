/*
 * Splits a document into ranges, lets worker threads scan them in parallel and merges the results
 * in document order on the calling thread. Workers claim range numbers from an atomic counter,
 * wait at a gate, scan block by block and send one result per range through a channel. The merging
 * thread parks results that come early, corrects a range whose start the match before it covered,
 * appends to the job's hits and only then moves the gate on. The job's stop flag ends both sides.
 */
#include "large/search_job.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "platform/system.hpp"

namespace uvo::large {

namespace {

uint64_t elapsed_since(std::chrono::steady_clock::time_point started) {
  const auto now = std::chrono::steady_clock::now();
  // A negative difference would wrap to a huge number in the unsigned cast.
  if (now < started) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

enum class Outcome { None, Matched, Failed };

// What one worker found in [start, end). count goes on past the cap that limits hits, so a count
// above hits.size() tells the merge that hits were dropped. last_end has a meaning only when
// outcome is Matched.
struct RangeResult {
  uint64_t index = 0;
  Outcome outcome = Outcome::None;
  std::optional<IoError> error;
  uint64_t last_end = 0;
  std::vector<SearchHit> hits;
  uint64_t count = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// An unbounded channel from the workers to the coordinator; closed when every sender is gone.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RangeResult> queue;
  size_t senders = 0;

  void send(RangeResult result) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(result));
    ready.notify_one();
  }
  void sender_done() {
    std::lock_guard lock(mutex);
    --senders;
    ready.notify_one();
  }
  // Results still queued are handed out after the last sender has gone; nullopt comes once the
  // queue is empty too.
  std::optional<RangeResult> receive() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !queue.empty() || senders == 0; });
    if (queue.empty()) return std::nullopt;
    RangeResult result = std::move(queue.front());
    queue.pop_front();
    return result;
  }
};

// Keeps workers at most `window` ranges ahead of the merge.
struct Gate {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t processed = 0;
  uint64_t window = 2;
};

// Lives on the stack of run_search while the workers hold references to it, so they must be joined
// before it goes.
struct Shared {
  SearchJob& job;
  const ByteSource& source;
  std::shared_ptr<const CompiledQuery> query;
  const SearchParams& params;
  Channel channel;
  Gate gate;
  std::atomic<uint64_t> next_range{0};
};

uint64_t remaining_of(SearchJob& job) {
  std::shared_lock lock(job.hits_lock);
  return job.remaining;
}

void search_worker(Shared& shared) {
  SearchJob& job = shared.job;
  ScanContext context(shared.source, shared.query, shared.params.block, shared.params.encoding,
                      &job.stop);
  for (;;) {
    const uint64_t k = shared.next_range.fetch_add(1);
    // Keeps k * range from overflowing; k is tested first because 0 would be the divisor.
    if (k != 0 && shared.params.range > UINT64_MAX / k) return;
    const uint64_t start = k * shared.params.range;
    if (start >= job.total) return;
    {
      std::unique_lock lock(shared.gate.mutex);
      // With 3 workers the window is 6: before any merge, ranges 0 to 5 pass and 6 waits. stop is
      // set without a notify on this condition, so the wait is timed to look at the flag again.
      while (k >= shared.gate.processed + shared.gate.window) {
        if (job.stop) return;
        shared.gate.wake.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    if (job.stop) return;
    const uint64_t end = std::min(saturating_add(start, shared.params.range), job.total);
    // The room left in the job never grows, so a value read before earlier ranges are merged may
    // be too large; the merge trims the surplus.
    const uint64_t cap = std::min(remaining_of(job), kRangeHitCap);
    RangeResult result{k, Outcome::None, std::nullopt, 0, {}, 0, start, end};
    // Assumes that no match of the range before reaches in here. The worker cannot know, so
    // reexamine corrects it at the merge.
    uint64_t prev = start;
    bool stopped = false;
    for (uint64_t b = start; b < end && !result.error;) {
      if (job.stop) {
        stopped = true;
        break;
      }
      const uint64_t e = std::min(end, saturating_add(b, shared.params.block));
      auto scanned = scan_block(context, b, e, prev, [&](const SearchHit& hit) {
        ++result.count;
        if (result.hits.size() < cap) result.hits.push_back(hit);
        result.last_end = hit.offset + hit.len;
        result.outcome = Outcome::Matched;
        return true;
      });
      if (!scanned) {
        result.outcome = Outcome::Failed;
        result.error = scanned.error();
      }
      b = e;
    }
    // A half-scanned range is dropped unsent, since its count and last_end would be incomplete.
    if (stopped) return;
    job.scanned += end - start;
    shared.channel.send(std::move(result));
  }
}

// The start of a range whose first bytes an earlier match covered, scanned again from prev_end.
Io<void> reexamine(Shared& shared, RangeResult& range, uint64_t prev_end) {
  ScanContext context(shared.source, shared.query, shared.params.block, shared.params.encoding,
                      &shared.job.stop);
  const uint64_t cap = remaining_of(shared.job);
  std::vector<SearchHit> found;
  uint64_t found_count = 0;
  uint64_t last_end = 0;
  size_t worker_at = 0;  // worker hits skipped so far
  bool agreed = false;
  uint64_t prev = prev_end;
  // If the earlier match covers the whole range, the loop does not run and the range ends up with
  // no matches.
  for (uint64_t b = prev_end; b < range.end && !agreed;) {
    if (shared.job.stop) return {};
    const uint64_t e = std::min(range.end, saturating_add(b, shared.params.block));
    auto scanned = scan_block(context, b, e, prev, [&](const SearchHit& hit) {
      while (worker_at < range.hits.size() && range.hits[worker_at].offset < hit.offset)
        ++worker_at;
      // From the first hit that both scans share they go on from the same end, so the worker's
      // later hits can be taken over unscanned.
      if (worker_at < range.hits.size() && range.hits[worker_at] == hit) {
        agreed = true;
        return false;
      }
      ++found_count;
      if (found.size() < cap) found.push_back(hit);
      last_end = hit.offset + hit.len;
      return true;
    });
    if (!scanned) return std::unexpected(scanned.error());
    b = e;
  }
  if (agreed) {
    found.insert(found.end(), range.hits.begin() + static_cast<std::ptrdiff_t>(worker_at),
                 range.hits.end());
    // If the match before ends at 101 and the worker found hits at 100 and 109, the rescan meets
    // 109 first and the count is 0 + 2 - 1 = 1. last_end stays, as the worker's tail is kept.
    range.count = found_count + range.count - worker_at;
  } else {
    range.count = found_count;
    range.last_end = last_end;
    range.outcome = found_count > 0 ? Outcome::Matched : Outcome::None;
  }
  range.hits = std::move(found);
  return {};
}

Io<void> search_ranges(Shared& shared, uint64_t workers) {
  std::vector<std::thread> threads;
  shared.channel.senders = 0;
  for (uint64_t i = 0; i < workers; ++i) {
    try {
      {
        std::lock_guard lock(shared.channel.mutex);
        // Counted before the thread starts, because a quick worker could otherwise call
        // sender_done at 0 and wrap the counter.
        ++shared.channel.senders;
      }
      threads.emplace_back([&shared, i] {
        const std::string name = "uvo-code-search-" + std::to_string(i);
        // Linux refuses thread names longer than 15 characters.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        search_worker(shared);
        shared.channel.sender_done();
      });
    } catch (const std::system_error&) {
      // Takes the count back for a thread that did not start; the running workers claim its share
      // of the ranges.
      shared.channel.sender_done();
    }
  }
  if (threads.empty()) return io_fail("no search thread could be started");
  SearchJob& job = shared.job;
  std::map<uint64_t, RangeResult> early;
  uint64_t prev_end = 0;
  std::optional<IoError> failure;
  while (auto received = shared.channel.receive()) {
    if (failure) continue;  // drain until every worker has ended
    if (received->outcome == Outcome::Failed) {
      job.stop = true;
      failure = received->error;
      continue;
    }
    early.emplace(received->index, std::move(*received));
    // Merges all consecutive ranges at hand: if 2 arrives before 0 and 1, it waits in early until
    // 1 is merged. processed is read without the lock because this thread alone writes it.
    for (auto it = early.find(shared.gate.processed); it != early.end();
         it = early.find(shared.gate.processed)) {
      RangeResult range = std::move(it->second);
      early.erase(it);
      if (range.start < prev_end) {
        if (auto again = reexamine(shared, range, prev_end); !again) {
          job.stop = true;
          failure = again.error();
          break;
        }
        // The stop may have cut reexamine short, so the range is not merged.
        if (job.stop) break;
      }
      job.count += range.count;
      {
        std::unique_lock lock(job.hits_lock);
        if (!job.full) {
          const uint64_t stored = job.hits.size();
          const uint64_t free = job.hit_cap > stored ? job.hit_cap - stored : 0;
          const uint64_t take = std::min<uint64_t>(free, range.hits.size());
          job.hits.insert(job.hits.end(), range.hits.begin(),
                          range.hits.begin() + static_cast<std::ptrdiff_t>(take));
          // Once hits are lost, in the worker or here, the list is closed for good, which keeps it
          // a gapless run from the first match. With hit_cap 700, a first range of 1000 matches
          // stores 700 and sets full; exactly 700 matches in all leave it false.
          if (range.count != range.hits.size() || free < range.hits.size()) job.full = true;
          job.remaining = job.full ? 0 : job.hit_cap - job.hits.size();
        }
        // Set before the gate moves, so a worker let through by this merge sees the stop before it
        // scans.
        if (shared.params.stop_when_full && job.full) job.stop = true;
      }
      // A range without matches keeps the old prev_end, since a long match may reach across it
      // into later ranges.
      if (range.outcome == Outcome::Matched) prev_end = range.last_end;
      {
        std::lock_guard lock(shared.gate.mutex);
        shared.gate.processed = range.index + 1;
      }
      shared.gate.wake.notify_all();
    }
  }
  for (auto& thread : threads) thread.join();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

uint64_t search_workers(const SearchParams& params, uint64_t total) {
  uint64_t workers = params.threads;
  if (workers == 0) {
    const uint64_t processors = usable_processors();
    workers = processors <= 1 ? 1 : std::min<uint64_t>(processors - 1, 8);
  }
  // Rounds up: 40 MiB in 16 MiB ranges makes 3. params.range must not be 0.
  const uint64_t ranges = total / params.range + (total % params.range != 0);
  return std::max<uint64_t>(1, std::min(workers, ranges));
}

void run_search(SearchJob& job, const ByteSource& source,
                std::shared_ptr<const CompiledQuery> query, const SearchParams& params) {
  if (job.total > 0) {
    Shared shared{job, source, std::move(query), params, {}, {}, {}};
    const uint64_t workers = search_workers(params, job.total);
    shared.gate.window = 2 * workers;
    if (auto searched = search_ranges(shared, workers); !searched) {
      std::lock_guard lock(job.error_mutex);
      job.error = searched.error().text();
    }
  }
  job.elapsed_ms = elapsed_since(job.started);
  // Set last, so that a reader who has seen done then finds the final time and error.
  job.done = true;
}

SearchStatus search_status(SearchJob& job) {
  SearchStatus status;
  {
    std::lock_guard lock(job.error_mutex);
    status.error = job.error;
  }
  status.done = job.done.load();
  status.scanned_bytes = job.scanned.load();
  status.total_bytes = job.total;
  status.count = job.count.load();
  {
    std::shared_lock lock(job.hits_lock);
    status.stored = job.hits.size();
  }
  status.elapsed_ms = status.done ? job.elapsed_ms.load() : elapsed_since(job.started);
  status.cancelled = job.stop.load();
  return status;
}

std::optional<std::optional<SearchHit>> next_stored_hit(SearchJob& job, uint64_t from,
                                                        Direction direction) {
  const SearchStatus status = search_status(job);
  // count differs from stored when the cap dropped hits, and a partial list could give a wrong
  // neighbour.
  if (!status.done || status.cancelled || status.error || status.count != status.stored)
    return std::nullopt;
  std::shared_lock lock(job.hits_lock);
  // The inner empty value means that the completed search found nothing.
  if (job.hits.empty()) return std::optional<SearchHit>();
  // Needs ascending offsets, which the in-order merge provides. Forward can return a hit at from
  // itself, Backward looks before it, and both wrap round: with hits at 0, 3 and 6, going forward
  // from 7 gives 0 and backward from 0 gives 6.
  auto it = std::lower_bound(job.hits.begin(), job.hits.end(), from,
                             [](const SearchHit& h, uint64_t v) { return h.offset < v; });
  const size_t h = static_cast<size_t>(it - job.hits.begin());
  if (direction == Direction::Forward)
    return std::optional<SearchHit>(h == job.hits.size() ? job.hits.front() : job.hits[h]);
  return std::optional<SearchHit>(h == 0 ? job.hits.back() : job.hits[h - 1]);
}

}  // namespace uvo::large
