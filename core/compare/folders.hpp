#pragma once
// Folder compare: the listing of a local tree, the merge of two listings into result rows, the
// content comparison of candidate pairs and SHA-256 digests of local files.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/compare/jobs.hpp"

namespace uvo {

inline constexpr size_t kMaxListingEntries = 300000;

struct ListingEntry {
  bool isDir = false;
  uint64_t size = 0;
};

// Relative path ("/" between names, byte order) -> entry.
using FolderListing = std::map<std::string, ListingEntry>;

enum class FolderKind { Left, Right, Different, Same };

struct FolderEntry {
  std::string rel;
  bool isDir = false;
  FolderKind kind = FolderKind::Same;
  std::optional<uint64_t> leftSize, rightSize;
};

// A listing holding kMaxListingEntries stopped there: what it never listed may lie on its side, so
// the rows only on the other side are not compared (and never shown as one-sided), only counted.
struct ListingLimit {
  bool left = false, right = false;  // the side's listing stopped at the limit
  uint64_t uncompared = 0;           // the other side's entries left out for it
};
inline bool listing_stopped(size_t entries) { return entries >= kMaxListingEntries; }

struct FolderMerge {
  std::vector<FolderEntry> entries;
  std::vector<size_t> candidates;  // positions of the "same" rows, whose contents are unread
  ListingLimit limit;
};

// A server side "ssh://<connection>/<path>": the connection id and the remote path.
struct RemoteSide {
  std::string connection;
  std::string path;
};
std::optional<RemoteSide> split_compare_side(std::string_view side);

// Names in `skip` are left out at any depth. A folder that cannot be listed (the root or any
// below it) fails the whole walk, naming it: listed as empty it would read as "only on one side".
std::expected<FolderListing, std::string> walk_compare_folder(const std::string& root,
                                                              const std::vector<std::string>& skip);

FolderMerge merge_folder_listings(const FolderListing& left, const FolderListing& right,
                                  const std::atomic<bool>& cancel);

// True when both files open, read to their ends and hold the same bytes.
bool files_equal(const std::string& left, const std::string& right);

using Sha256 = std::array<unsigned char, 32>;
// Files that cannot be opened or read are missing from the map.
std::unordered_map<std::string, Sha256> hash_local_files(const std::string& root,
                                                         const std::vector<std::string>& rels);

// The whole local compare; its only output is one "folders" event on the sink.
void run_folder_compare(const std::string& left, const std::string& right,
                        const std::vector<std::string>& skip, CancelFlag cancel,
                        const CompareSink& sink);

// "stopped":{"left","right","limit","uncompared"} only when a listing stopped at the limit.
std::string folders_event(const std::vector<FolderEntry>& entries, bool cancelled, const ListingLimit& limit = {});

}  // namespace uvo
