/*
 * Gives each compare an id and a flag shared with its job, so that a later cancel by id reaches
 * the running work.
 */
#include "core/compare/jobs.hpp"

#include "core/json/dump.hpp"
#include "core/json/read.hpp"

namespace uvo {

std::pair<uint64_t, CancelFlag> CompareJobs::new_job() {
  uint64_t id = counter_.fetch_add(1) + 1;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    jobs_.emplace(id, flag);
  }
  return {id, flag};
}

void CompareJobs::cancel(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second->store(true);
  // The job's own copy of the pointer keeps the flag alive.
  jobs_.erase(it);
}

std::string compare_error_event(std::string_view message) {
  Json event;
  event["kind"] = "error";
  event["message"] = std::string(message);
  return dump_json(event);
}

}  // namespace uvo
