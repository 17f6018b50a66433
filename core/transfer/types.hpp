#pragma once
// The records every copier shares: directions, conflict policies, the copier options, the
// summary a job answers with, the progress record it streams, and the clock it measures with
// (injected, so the throttle and the rate limit are tested without waiting).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace uvo::transfer {

enum class Direction { Upload, Download, Between };
enum class ConflictPolicy { Overwrite, Skip, Rename };

using Clock = std::chrono::steady_clock;

class TransferClock {
 public:
  virtual ~TransferClock() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The steady clock and a real sleep.
TransferClock& system_transfer_clock();

struct CopierOptions {
  uint64_t rate = 0;  // bytes per second; 0 is no limit
  bool keep_dates = false;
  bool resume = false;
  TransferClock* clock = nullptr;  // none: the system clock
  // For tests: each flush and rename of a downloaded file in order ("flushed <temporary>",
  // "renamed <target>"), and fewer files to a flush batch (0: the usual bound).
  std::function<void(const std::string&)> disk_steps;
  size_t batch_files = 0;

  TransferClock& time() const { return clock ? *clock : system_transfer_clock(); }
};

struct TransferSummary {
  uint64_t files = 0, folders = 0, bytes = 0, skipped = 0;
  std::vector<std::string> targets;
  // Local sources, and entries below them, that are neither files nor folders (FIFOs, sockets,
  // devices): never copied, and named so the user sees why.
  std::vector<std::string> left_out;
};

struct TransferProgress {
  uint64_t files_total = 0, files_done = 0, bytes_total = 0, bytes_done = 0;
  std::string current;
};

using ProgressSink = std::function<void(const TransferProgress&)>;
using CancelFlag = std::atomic<bool>;

// Pieces read and written at a time, and the tail a resumption compares.
inline constexpr size_t kPiece = 262'144;
inline constexpr uint64_t kResumeWindow = 65'536;

}  // namespace uvo::transfer
