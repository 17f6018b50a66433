#pragma once
// One side of a folder compare on a server: one command per side and job lists its tree with
// `find` and then digests, with `sha256sum`, the files it is sent on its standard input once
// both trees are merged (an SFTP walk or SFTP reads stand in where those tools cannot serve);
// and the compare job in which either side or both are on servers, which reports progress
// while it runs and one final record when it ends.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/compare/folders.hpp"
#include "core/ssh/connection.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

using FileDigests = std::unordered_map<std::string, Sha256>;

// A local folder (no handle) or a folder on a server.
struct CompareSide {
  std::string path;
  std::shared_ptr<SshConnection> handle;
};

inline constexpr size_t kDigestBatchCost = 60000;

// The find line that lists a server folder (records "type TAB size TAB path NUL").
std::string remote_listing_command(const std::string& folder, const std::vector<std::string>& skip);
// find's records read as they arrive, so a listing of any length is bounded while it streams:
// one unfinished record is held besides the entries, and reading stops at 300,000 entries.
class RemoteListingReader {
 public:
  // A record this long is no record of find's; the listing is then unusable.
  static constexpr size_t kMaxRecord = 1u << 20;

  // Whether more output is wanted: false once the listing is full or cannot be used.
  bool add(std::string_view bytes);
  // The output has ended: a last record without its NUL is read too.
  void finish();
  bool unusable() const { return unusable_; }
  size_t size() const { return listing_.size(); }
  FolderListing take() { return std::move(listing_); }

 private:
  bool record(std::string_view bytes);

  std::string partial_;
  size_t scanned_ = 0;  // partial_ holds no NUL before this offset
  FolderListing listing_;
  bool unusable_ = false, full_ = false;
};

// The command a server side runs for the whole job: find's records, then a record
// kListedMark + find's status, then sha256sum's lines for the paths it reads on its standard
// input ("./" + each relative path, NUL after each) until that input ends.
inline constexpr std::string_view kListedMark = "uvo-listed ";
std::string remote_compare_script(const std::string& folder, const std::vector<std::string>& skip);

// Parses find's records; nothing when a record is malformed (the caller walks over SFTP).
std::optional<FolderListing> parse_remote_listing(std::string_view output);
// The paths grouped so that each batch costs at most 60,000 (a path costs its bytes plus 3).
std::vector<std::vector<std::string>> digest_batches(const std::vector<std::string>& rels);
std::string remote_digest_command(const std::string& folder, const std::vector<std::string>& batch);
// sha256sum's lines (escaped names unescaped, "./" dropped) into the map.
void parse_sha256sum(std::string_view output, FileDigests& into);

SshResult<FileDigests> digest_compare_side(const CompareSide& side, const std::vector<std::string>& rels,
                                           const std::atomic<bool>& cancel);

// The whole compare: "progress" records while it runs ({"listed": entries so far} while the
// server trees are listed, {"done", "total"} files while they are digested), then one
// "folders" or "error" record.
void remote_compare_task(const CompareSide& left, const CompareSide& right,
                        const std::vector<std::string>& skip, CancelFlag cancel, const CompareSink& sink);

}  // namespace uvo
