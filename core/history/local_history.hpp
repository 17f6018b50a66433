#pragma once
// Local history: earlier versions of the user's saved files, kept by the editor itself. Each file
// has a folder named by a hash of its path; each version is one text file named by its time, a
// short hash of its text and its kind ("save" or "auto").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo::history {

namespace fs = std::filesystem;
using Folder = std::optional<fs::path>;

inline constexpr size_t kMaxVersions = 300;
inline constexpr uint64_t kDayMs = 86'400'000;
inline constexpr uint64_t kDefaultRetentionMs = 30 * kDayMs;

struct HistoryEntry {
  std::string id;
  uint64_t time = 0;
  uint64_t size = 0;
  std::string kind;
  bool operator==(const HistoryEntry&) const = default;
};

// 20 hex digits of the SHA-256 of the path exactly as given: paths that differ in case or in a
// "\" are different files here.
std::string history_key(std::string_view path);
Result<fs::path> history_folder(const Folder& history, std::string_view path);

std::optional<HistoryEntry> parse_history_entry(const std::string& name, uint64_t size);
// Most recent first; stable for equal times.
std::vector<HistoryEntry> list_history_entries(const fs::path& folder);

// Stores a version unless the most recent one has the same text hash; prunes by count and age.
Result<bool> auto_history_save(const Folder& history, std::string_view path, std::string_view text,
                               const std::optional<std::string>& kind,
                               std::optional<uint32_t> days);
// Versions of many files stored together (a rename that rewrites thousands of files): `add` writes
// each version under a temporary name without waiting for the disk, `commit` then flushes the file
// system once and gives every version its name, so a listed version is always complete and the
// cost of the flush is paid once, not per file. Versions are listed only after `commit`; one that
// a crash caught before it is never listed. Not for use from several threads at once.
class HistoryBatch {
 public:
  HistoryBatch(Folder history, std::optional<uint32_t> days);
  HistoryBatch(const HistoryBatch&) = delete;
  HistoryBatch& operator=(const HistoryBatch&) = delete;
  ~HistoryBatch();
  // Stores the version unless the most recent one has the same text hash.
  Result<bool> add(std::string_view path, std::string_view text);
  // Every version added so far is on the disk and listed; then each folder is pruned.
  Result<void> commit();

 private:
  struct Pending {
    fs::path folder;
    fs::path temp;
    fs::path target;
  };
  Folder history_;
  std::optional<uint32_t> days_;
  std::vector<Pending> pending_;
  uint64_t serial_ = 0;
};

Result<std::string> read_history_version(const Folder& history, std::string_view path,
                                         std::string_view id);

}  // namespace uvo::history
