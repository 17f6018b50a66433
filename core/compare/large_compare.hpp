#pragma once
// Line-by-line compare of two local files of any size: each file is read once in 4 MiB blocks
// and every line reduced to the 64-bit hash of its normalized text; the hash sequences are
// diffed (with a 30 s deadline), and a second read of each file fetches the byte offset and the
// first lines of every changed block. Reports "progress" events and one final "large" or
// "error" event on the sink.

#include <chrono>
#include <string>

#include "core/compare/diff_options.hpp"
#include "core/compare/jobs.hpp"

namespace uvo {

struct LargeCompareLimits {
  std::chrono::milliseconds deadline{30000};
  size_t max_blocks = 20000;
};

void run_large_compare(const std::string& left, const std::string& right,
                       const DiffOptions& options, CancelFlag cancel, const CompareSink& sink,
                       const LargeCompareLimits& limits = {});

}  // namespace uvo
