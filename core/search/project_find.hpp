#pragma once
// The local part of a find job: walks the local roots, searches every file line by line on the
// walker's threads and forwards the matching lines in batches 20 to 100 ms apart, each a binary
// batch record (core/search/search_batch.hpp).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/search/find_request.hpp"
#include "core/walk/walk.hpp"

namespace uvo {

struct LocalFind {
  std::vector<std::string> roots;
  FindPattern pattern;
  WalkOptions walk;
  uint64_t max_results = 0;
  size_t threads = 0;  // walker threads; 0: one per logical processor, at most 12
};

// Runs the part to its end: batches through `send_batch`, then the counts, or the error text
// ("invalid pattern: ...", or the failure that stopped the search). Never throws.
std::expected<SearchCounts, std::string> run_local_find(const LocalFind& job,
                                                        const std::atomic<bool>& cancel,
                                                        const BatchSink& send_batch);

// run_local_find, then the part's one report to the job's tally, whose final record leaves
// through `send`.
void find_worker(const LocalFind& job, const std::atomic<bool>& cancel, SearchTally& tally,
                 const SearchSink& send, const BatchSink& send_batch);

}  // namespace uvo
