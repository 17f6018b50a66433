#include "core/search/project_find.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/search/excerpt.hpp"
#include "core/search/file_search.hpp"

namespace uvo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBatchInterval = std::chrono::milliseconds(100);

// The batch being gathered: the walker threads add each file's records (compact JSON objects
// joined by commas) straight into the batch record, and the forwarder takes it whole, so a
// record is copied once on its way to the channel.
class BatchQueue {
 public:
  void add(std::string_view records, const std::string* limited_path) {
    std::lock_guard lock(mutex_);
    if (!records.empty()) {
      if (batch_.empty()) {
        batch_.reserve(std::max<size_t>(64 * 1024, records.size() * 2));
        batch_ = kSearchBatchStart;
      } else {
        batch_ += ',';
      }
      batch_ += records;
    }
    if (limited_path) limited_.push_back(*limited_path);
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Waits until `until` or the close; false once closed.
  bool wait(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_until(lock, until, [&] { return closed_; });
  }
  // The whole batch record since the last take; empty when nothing arrived.
  std::string take() {
    std::lock_guard lock(mutex_);
    if (batch_.empty() && limited_.empty()) return {};
    std::string out = std::exchange(batch_, {});
    if (out.empty()) out = kSearchBatchStart;
    end_search_batch(out, limited_);
    limited_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string batch_;
  std::vector<std::string> limited_;
  bool closed_ = false;
};

struct Shared {
  const LocalFind& job;
  const LineMatcher& matcher;
  const std::atomic<bool>& cancel;
  std::atomic<uint64_t> lines{0};
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> limited{0};
  std::atomic<bool> truncated{false};
  BatchQueue queue;
};

// The visitor of one walker thread: its own matcher memory, the shared counters.
WalkVisitor build_file_searcher(Shared& shared) {
  auto scratch = std::make_shared<LineMatcher::Scratch>(shared.matcher);
  return [&shared, scratch](const WalkItem& item) {
    if (shared.cancel.load(std::memory_order_relaxed) ||
        shared.truncated.load(std::memory_order_relaxed))
      return WalkAction::Quit;
    const auto* entry = std::get_if<WalkEntry>(&item);
    if (!entry || entry->type != EntryType::File) return WalkAction::Continue;
    int fd = ::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return WalkAction::Continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return WalkAction::Continue;
    }
    std::string list;
    SearchMatch record;
    record.path = entry->path;
    // One record per matching line; the line counter decides when the whole search stops.
    auto collect_line_matches = [&](uint64_t number, std::string_view line,
                                    const std::vector<RegexSpan>& spans) {
      LineExcerpt e = line_excerpt(line, spans);
      record.line = number;
      record.text = std::move(e.text);
      record.ranges = std::move(e.ranges);
      record.offset = e.offset;
      if (!list.empty()) list += ',';
      append_search_match(list, record);
      uint64_t counted = shared.lines.fetch_add(1) + 1;
      if (counted >= shared.job.max_results) {
        shared.truncated = true;
        return false;
      }
      return !shared.cancel.load(std::memory_order_relaxed);
    };
    FileSearchEnd end = search_file(fd, shared.matcher, *scratch, collect_line_matches);
    ::close(fd);
    bool limited = end == FileSearchEnd::Limited;
    if (!list.empty()) shared.files.fetch_add(1);
    if (limited) shared.limited.fetch_add(1);
    if (!list.empty() || limited) shared.queue.add(list, limited ? &record.path : nullptr);
    return WalkAction::Continue;
  };
}

}  // namespace

std::expected<SearchCounts, std::string> run_local_find(const LocalFind& job,
                                                        const std::atomic<bool>& cancel,
                                                        const SearchSink& send) {
  try {
    auto matcher = search_line_matcher(job.pattern);
    if (!matcher) return std::unexpected("invalid pattern: " + matcher.error());
    if (job.roots.empty()) return SearchCounts{};

    Shared shared{job, *matcher, cancel};
    ProjectWalk walk = walk_project_files(job.roots, job.walk);
    if (job.threads) walk.set_threads(job.threads);
    std::thread walker([&] {
      try {
        walk.run([&] { return build_file_searcher(shared); });
      } catch (...) {
        // The walk ends early; what it found is still forwarded and counted.
      }
      shared.queue.close();
    });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{walker};

    bool open = true;
    while (open) {
      open = shared.queue.wait(Clock::now() + kBatchInterval);
      if (std::string batch = shared.queue.take(); !batch.empty()) send(std::move(batch));
    }
    walker.join();
    return SearchCounts{shared.files.load(), std::min(shared.lines.load(), job.max_results),
                        shared.limited.load(), shared.truncated.load(), cancel.load()};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the search failed: ") + e.what());
  }
}

void find_worker(const LocalFind& job, const std::atomic<bool>& cancel, SearchTally& tally,
                 const SearchSink& send) {
  finish_search_part(tally, send, run_local_find(job, cancel, send));
}

}  // namespace uvo
