#pragma once
// The job table of compares: ids counted from 1 per run, and the shared cancel flag of each job,
// kept until the cancel names the id. Jobs report through an event sink (one JSON text per
// record); what the sink does with a record is the caller's, and its failures are not reported.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace uvo {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using CompareSink = std::function<void(std::string json_text)>;

class CompareJobs {
 public:
  std::pair<uint64_t, CancelFlag> new_job();
  // Removes the entry and raises its flag; an unknown id does nothing.
  void cancel(uint64_t id);

 private:
  std::atomic<uint64_t> counter_{0};
  std::mutex mutex_;
  std::unordered_map<uint64_t, CancelFlag> jobs_;
};

// {"kind":"error","message":...}
std::string compare_error_event(std::string_view message);

}  // namespace uvo
