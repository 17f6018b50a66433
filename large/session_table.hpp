#pragma once
// The open large documents by id (1, 2, 3, ... per run) and the memory budget they share: three
// quarters of it is divided among the sessions, and each share limits the added bytes its
// AddedStore keeps in memory.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "large/session.hpp"

namespace uvo::large {

inline constexpr uint64_t kMinBudgetMb = 32;
inline constexpr uint64_t kMaxBudgetMb = 16384;
inline constexpr uint64_t kReportedDefaultBudget = 268435456;
inline constexpr uint64_t kDefaultSharedTotal = 201326592;
inline constexpr uint64_t kMinShare = 4194304;

// One session's share: three quarters of the budget (192 MiB when none was set) divided among
// the sessions, never below 4 MiB.
uint64_t budget_share(uint64_t budget, uint64_t sessions);

struct MemoryFile {
  uint64_t id = 0;
  std::string path;
  uint64_t in_use = 0;
  uint64_t budget = 0;
};
struct MemoryReport {
  uint64_t budget = 0;
  std::vector<MemoryFile> files;
};

class SessionTable {
 public:
  // Null when the id is not open.
  std::shared_ptr<LargeSession> find(uint64_t id) const;
  uint64_t register_session(std::shared_ptr<LargeSession> session);
  // Takes the session out (null when it was not open) and recomputes the shares.
  std::shared_ptr<LargeSession> remove(uint64_t id);
  // Puts a reopened session in place under the same id, only while that id is still open: a
  // save that ends after its document was closed must not bring the id back. False when the
  // id was closed meanwhile (the caller then drops the session).
  bool replace(uint64_t id, std::shared_ptr<LargeSession> session);
  // Stores clamp(mb, 32, 16384) MiB and recomputes the shares.
  void set_budget_mb(uint64_t mb);
  uint64_t budget() const { return budget_.load(); }
  void recompute_shares();
  MemoryReport memory() const;
  // The session folders the open sessions journal into (sessions without one are left out),
  // and the folders claimed for a recovery that has not registered its session yet.
  std::vector<std::filesystem::path> journal_folders() const;
  // Claims a session folder for one recovery: false when an open session journals into it or
  // another recovery holds it. The finding and the claim are one step under the table's lock,
  // so two recoveries never replay one folder. The claim ends with release_folder, after the
  // session that journals into it is registered (or when the recovery failed).
  bool claim_folder(const std::filesystem::path& folder);
  void release_folder(const std::filesystem::path& folder);

 private:
  std::vector<std::filesystem::path> open_folders_locked() const;

  std::atomic<uint64_t> next_id_{0};
  std::atomic<uint64_t> budget_{0};
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<LargeSession>> sessions_;
  std::vector<std::filesystem::path> claimed_;
};

// Holds a claim for the length of a scope; empty when the claim was refused.
class FolderClaim {
 public:
  FolderClaim(SessionTable& table, std::filesystem::path folder)
      : table_(&table), folder_(std::move(folder)), held_(table.claim_folder(folder_)) {}
  ~FolderClaim() {
    if (held_) table_->release_folder(folder_);
  }
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  explicit operator bool() const { return held_; }

 private:
  SessionTable* table_;
  std::filesystem::path folder_;
  bool held_;
};

}  // namespace uvo::large
