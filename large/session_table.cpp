/*
 * Sessions sit in a map behind one mutex, and each change to the map or the budget ends in
 * recompute_shares, which hands the new share to the sessions. That call comes after the change's
 * own lock has ended, because std::mutex cannot be locked twice by one thread. Where a session's
 * edit_mutex is needed too, it is taken inside the table's lock; keep that order, or two threads
 * could deadlock.
 */
#include "large/session_table.hpp"

#include <algorithm>

#include "large/recovery.hpp"
#include "platform/utf8.hpp"

namespace uvo::large {

uint64_t budget_share(uint64_t budget, uint64_t sessions) {
  // For 100 MiB and 3 sessions, 75 MiB / 3 gives 25 MiB each. For 32 MiB and 10 sessions, 2.4 MiB
  // is raised to 4 MiB, so the shares may add up to more than the budget.
  const uint64_t total = budget != 0 ? budget * 3 / 4 : kDefaultSharedTotal;
  const uint64_t share = total / std::max<uint64_t>(sessions, 1);
  return share <= kMinShare ? kMinShare : share;
}

std::shared_ptr<LargeSession> SessionTable::find(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

uint64_t SessionTable::register_session(std::shared_ptr<LargeSession> session) {
  // fetch_add returns the old value, so the first id is 1 and find(0) yields null.
  const uint64_t id = next_id_.fetch_add(1) + 1;
  {
    std::lock_guard lock(mutex_);
    sessions_[id] = std::move(session);
  }
  recompute_shares();
  return id;
}

std::shared_ptr<LargeSession> SessionTable::remove(uint64_t id) {
  std::shared_ptr<LargeSession> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  recompute_shares();
  return removed;
}

bool SessionTable::replace(uint64_t id, std::shared_ptr<LargeSession> session) {
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    it->second = std::move(session);
  }
  recompute_shares();
  return true;
}

void SessionTable::set_budget_mb(uint64_t mb) {
  // Clamping before the shift keeps it from overflowing, and it turns 0 into 32 MiB, so a set
  // budget is never mistaken for the unset 0.
  budget_ = std::clamp(mb, kMinBudgetMb, kMaxBudgetMb) << 20;
  recompute_shares();
}

void SessionTable::recompute_shares() {
  std::lock_guard lock(mutex_);
  const uint64_t share = budget_share(budget_.load(), sessions_.size());
  for (auto& [id, session] : sessions_) {
    session->memory_share = share;
    std::lock_guard edit(session->edit_mutex);
    if (session->editing) session->editing->document.added->set_cache_limit(share);
  }
}

MemoryReport SessionTable::memory() const {
  MemoryReport report;
  std::lock_guard lock(mutex_);
  const uint64_t budget = budget_.load();
  // Three quarters of this default is kDefaultSharedTotal, so report and shares agree.
  report.budget = budget == 0 ? kReportedDefaultBudget : budget;
  for (const auto& [id, session] : sessions_) {
    MemoryFile file{id, session->path ? utf8_lossy(session->path->string()) : std::string(), 0, 0};
    {
      std::lock_guard edit(session->edit_mutex);
      if (session->editing) file.in_use = session->editing->document.added->cache_bytes();
    }
    file.budget = session->memory_share;
    report.files.push_back(std::move(file));
  }
  return report;
}

std::vector<std::filesystem::path> SessionTable::open_folders_locked() const {
  std::vector<std::filesystem::path> folders = claimed_;
  for (const auto& [id, session] : sessions_)
    if (auto folder = journal_folder(*session)) folders.push_back(std::move(*folder));
  return folders;
}

std::vector<std::filesystem::path> SessionTable::journal_folders() const {
  std::lock_guard lock(mutex_);
  return open_folders_locked();
}

bool SessionTable::claim_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  // The _locked variant is needed because journal_folders would lock mutex_ again.
  if (folder_in_use(folder, open_folders_locked())) return false;
  claimed_.push_back(folder);
  return true;
}

void SessionTable::release_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  // Compares with path equality, so pass the path that was claimed.
  auto it = std::find(claimed_.begin(), claimed_.end(), folder);
  if (it != claimed_.end()) claimed_.erase(it);
}

}  // namespace uvo::large
