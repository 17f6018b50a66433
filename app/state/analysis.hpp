#pragma once
// State object Analysis: the running PHP runs of the analysis commands by job id, and the PHP
// interpreters found on this computer (discovered once, again on a refresh).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/php_env.hpp"

namespace uvo {

// One run that analysis_cancel can stop. `stopped` is never set back, and every wait of a run
// looks at it on each turn, so a stop that comes before a wait begins is not lost.
struct AnalysisJob {
  std::atomic<bool> stopped{false};
  void stop() { stopped = true; }
};

struct Analysis {
  std::mutex jobs_mutex;
  std::map<std::string, std::shared_ptr<AnalysisJob>> jobs;
  std::mutex php_mutex;
  std::optional<std::vector<PhpBinary>> php_cache;
};

}  // namespace uvo
