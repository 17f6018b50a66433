#include "core/search/project_find.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/search/excerpt.hpp"
#include "core/search/file_search.hpp"
#include "core/search/search_batch.hpp"
#include "platform/io_error.hpp"

namespace uvo {
namespace {

using Clock = std::chrono::steady_clock;

// The batch being gathered: the walker threads add each file's lines, and the forwarder takes
// the whole record.
class BatchQueue {
 public:
  void add(std::string_view path, const FileMatches& file, bool limited) {
    std::lock_guard lock(mutex_);
    if (!file.empty()) batch_.add(path, file);
    if (limited) batch_.add_limited(path);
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
  // The record of what arrived since the last take; empty when nothing did.
  std::string take() {
    SearchBatch taken;
    {
      std::lock_guard lock(mutex_);
      if (batch_.empty()) return {};
      taken = std::exchange(batch_, {});
    }
    return taken.take();  // built outside the lock, which the walker threads wait on
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  SearchBatch batch_;
  bool closed_ = false;
};

// What could not be searched, by root: a root it could not enter, files and folders below one
// it could not read. Rare, so one lock serves every walker thread.
class Unsearched {
 public:
  explicit Unsearched(const std::vector<std::string>& roots) {
    for (const auto& root : roots) roots_.push_back(UnsearchedRoot{.root = root});
  }

  void add(const std::string& path, std::string message) {
    std::lock_guard lock(mutex_);
    for (auto& root : roots_) {
      if (path == root.root) {
        if (root.error.empty()) root.error = std::move(message);
        return;
      }
    }
    for (auto& root : roots_) {
      if (!path.starts_with(root.root) ||
          (path.size() > root.root.size() && path[root.root.size()] != '/' && !root.root.ends_with('/')))
        continue;
      root.count++;
      if (root.samples.size() < kUnsearchedSamples) root.samples.push_back(path + ": " + message);
      return;
    }
  }

  std::vector<UnsearchedRoot> take() {
    std::lock_guard lock(mutex_);
    std::vector<UnsearchedRoot> out;
    for (auto& root : roots_)
      if (!root.error.empty() || root.count) out.push_back(std::move(root));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<UnsearchedRoot> roots_;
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
  Unsearched unsearched{job.roots};
};

// The visitor of one walker thread: its own matcher memory, the shared counters.
WalkVisitor build_file_searcher(Shared& shared) {
  auto scratch = std::make_shared<LineMatcher::Scratch>(shared.matcher);
  return [&shared, scratch](const WalkItem& item) {
    if (shared.cancel.load(std::memory_order_relaxed) ||
        shared.truncated.load(std::memory_order_relaxed))
      return WalkAction::Quit;
    if (const auto* error = std::get_if<WalkError>(&item)) {
      shared.unsearched.add(error->path, error->message);
      return WalkAction::Continue;
    }
    const auto* entry = std::get_if<WalkEntry>(&item);
    if (!entry || entry->type != EntryType::File) return WalkAction::Continue;
    int fd = ::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      // A file removed since it was listed is not one the search could not look into.
      if (errno != ENOENT) shared.unsearched.add(entry->path, IoError::last().text());
      return WalkAction::Continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return WalkAction::Continue;
    }
    FileMatches found;
    bool any = false;
    // Every matching line is kept for the batch; the line counter decides when the whole search
    // stops. A file with very many matching lines is passed on in parts.
    auto collect_line_matches = [&](uint64_t number, std::string_view line,
                                    const std::vector<RegexSpan>& spans) {
      found.add(number, line_excerpt(line, spans));
      if (found.texts.size() >= kFilePartBytes) {
        shared.queue.add(entry->path, found, false);
        found = {};
        any = true;
      }
      uint64_t counted = shared.lines.fetch_add(1) + 1;
      if (counted >= shared.job.max_results) {
        shared.truncated = true;
        return false;
      }
      return !shared.cancel.load(std::memory_order_relaxed);
    };
    FileSearchEnd end = search_file(fd, shared.matcher, *scratch, collect_line_matches);
    ::close(fd);
    if (end == FileSearchEnd::Failed) shared.unsearched.add(entry->path, "could not be read to its end");
    bool limited = end == FileSearchEnd::Limited;
    if (any || !found.empty()) shared.files.fetch_add(1);
    if (limited) shared.limited.fetch_add(1);
    if (!found.empty() || limited) shared.queue.add(entry->path, found, limited);
    return WalkAction::Continue;
  };
}

}  // namespace

std::expected<SearchCounts, std::string> run_local_find(const LocalFind& job,
                                                        const std::atomic<bool>& cancel,
                                                        const BatchSink& send_batch) {
  try {
    auto matcher = search_line_matcher(job.pattern);
    if (!matcher) return std::unexpected("invalid pattern: " + matcher.error());
    if (job.roots.empty()) return SearchCounts{};

    Shared shared{job, *matcher, cancel};
    ProjectWalk walk = walk_project_files(job.roots, job.walk);
    if (job.threads) walk.set_threads(job.threads);
    std::thread walker([&] {
      // A walk that ends early still forwards and counts what it found, and says it stopped.
      try {
        walk.run([&] { return build_file_searcher(shared); });
      } catch (const std::exception& e) {
        for (const auto& root : job.roots) shared.unsearched.add(root, std::string("the search stopped: ") + e.what());
      } catch (...) {
        for (const auto& root : job.roots) shared.unsearched.add(root, "the search stopped");
      }
      shared.queue.close();
    });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{walker};

    const auto started = Clock::now();
    bool open = true;
    while (open) {
      open = shared.queue.wait(Clock::now() + batch_interval(Clock::now() - started));
      if (std::string batch = shared.queue.take(); !batch.empty()) send_batch(std::move(batch));
    }
    walker.join();
    return SearchCounts{shared.files.load(), std::min(shared.lines.load(), job.max_results),
                        shared.limited.load(), shared.truncated.load(), cancel.load(),
                        shared.unsearched.take()};
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the search failed: ") + e.what());
  }
}

void find_worker(const LocalFind& job, const std::atomic<bool>& cancel, SearchTally& tally,
                 const SearchSink& send, const BatchSink& send_batch) {
  finish_search_part(tally, send, run_local_find(job, cancel, send_batch));
}

}  // namespace uvo
