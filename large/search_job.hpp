#pragma once
// The background search: the document is split into 16 MiB ranges that up to 8 workers scan at
// once; the coordinator merges their results strictly in document order into a SearchJob, and
// re-examines a range's start when a match of the range before ran into it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "large/search.hpp"

namespace uvo::large {

struct SearchParams {
  uint64_t block = 4194304;
  uint64_t range = 16777216;
  uint64_t regex_longest = kRegexLongest;
  uint64_t hit_cap = 1000000;
  uint64_t threads = 0;         // 0: automatic
  bool stop_when_full = false;  // end the scan once hit_cap hits are stored
  Encoding encoding = Encoding::Utf8;
};

inline constexpr uint64_t kRangeHitCap = 131072;

struct SearchJob {
  explicit SearchJob(uint64_t total_bytes, uint64_t cap = 1000000)
      : total(total_bytes), remaining(cap), hit_cap(cap) {}

  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  mutable std::shared_mutex hits_lock;
  std::vector<SearchHit> hits;  // under hits_lock
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> scanned{0};
  const uint64_t total;
  uint64_t remaining;  // under hits_lock
  bool full = false;   // under hits_lock
  std::mutex error_mutex;
  std::optional<std::string> error;
  std::atomic<uint64_t> elapsed_ms{0};
  const uint64_t hit_cap;
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};
};

struct SearchStatus {
  std::optional<std::string> error;
  uint64_t scanned_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t count = 0;
  uint64_t stored = 0;
  uint64_t elapsed_ms = 0;
  bool done = false;
  bool cancelled = false;
};

// The worker count for a document: threads, or one less than the processors (at most 8), never
// more than there are ranges.
uint64_t search_workers(const SearchParams& params, uint64_t total);

// The body of the "uvo-code-search" thread; ends with done set.
void run_search(SearchJob& job, const ByteSource& source,
                std::shared_ptr<const CompiledQuery> query, const SearchParams& params);

SearchStatus search_status(SearchJob& job);

enum class Direction { Forward, Backward };
// Unusable (nullopt outside) unless the job completed with every match stored.
std::optional<std::optional<SearchHit>> next_stored_hit(SearchJob& job, uint64_t from,
                                                        Direction direction);

}  // namespace uvo::large
