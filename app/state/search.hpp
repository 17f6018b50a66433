#pragma once
// State object Search: the running find jobs with their cancel flags, and one file index per
// window. Registered empty at start-up; shared by all windows.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace uvo {

// One window's "go to file" list: file paths, sorted by bytes.
using FileIndex = std::vector<std::string>;

struct Search {
  // Queries hold the read lock while they match; building or dropping an index takes the
  // write lock for the swap alone.
  std::shared_mutex indexes_lock;
  std::unordered_map<std::string, FileIndex> indexes;  // by window label

  // The window's list is built again on its next use. The old list is freed after the lock.
  void drop_index(const std::string& label) {
    FileIndex old;
    std::unique_lock lock(indexes_lock);
    auto it = indexes.find(label);
    if (it == indexes.end()) return;
    old = std::move(it->second);
    indexes.erase(it);
  }

  // A job's entry stays until find_cancel names it.
  std::mutex jobs_lock;
  std::unordered_map<uint64_t, std::shared_ptr<std::atomic<bool>>> jobs;
  std::atomic<uint64_t> next_job{0};
};

}  // namespace uvo
