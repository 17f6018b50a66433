#pragma once
// The vocabulary of find in files: the request the front end sends, the records streamed back
// on the find channel, and the tally through which the parts of one job end it together.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/search/line_matcher.hpp"
#include "core/tree/path_filter.hpp"

namespace uvo {

struct FindRequest {
  FindPattern pattern;  // "pattern", "regex", "caseSensitive", "wholeWord"
  std::vector<std::string> masks;
  std::vector<std::string> roots;  // "ssh://<connection>/<path>" names a folder on a server
  ProjectFilters filters;
  uint64_t max_results = 0;
  std::optional<uint64_t> max_file_size;  // null or absent: no limit

  static std::expected<FindRequest, std::string> read(const nlohmann::ordered_json& value);
};

// The roots of a request: local ones in order, and server ones grouped by connection id (groups
// in order of first appearance). "ssh://id/path" searches /path, "ssh://id" searches "/".
struct FindRoots {
  std::vector<std::string> local;
  std::vector<std::pair<std::string, std::vector<std::string>>> remote;
};
FindRoots split_find_roots(const std::vector<std::string>& roots);

// A root of which some or all was not searched: a search that could not look must never read as
// one that found nothing there.
struct UnsearchedRoot {
  std::string root;                  // as the request named it
  std::string error;                 // set when the root itself could not be searched at all
  uint64_t count = 0;                // files or folders that could not be read below it
  std::vector<std::string> samples;  // the first of those: a path or the reader's message
};
inline constexpr size_t kUnsearchedSamples = 5;

// What one part of a job found.
struct SearchCounts {
  uint64_t files = 0;
  uint64_t lines = 0;
  uint64_t limited = 0;  // files whose search stopped at the expression's limits
  bool truncated = false;
  bool cancelled = false;
  std::vector<UnsearchedRoot> unsearched;
};

// Sends one record on the job's channel; failures to send are the sink's to ignore.
using SearchSink = std::function<void(std::string json)>;
// Sends the bytes of one batch record (core/search/search_batch.hpp) on the job's channel.
using BatchSink = std::function<void(std::string bytes)>;

// The final records: {"kind":"done",...} ("unsearched":[{"root","error"|"count","samples"}] only
// when some root was not wholly searched), {"kind":"error","message":...}. The matches go before
// them in binary batches.
std::string search_done_event(const SearchCounts& counts);
std::string search_error_event(std::string_view message);

// Shared by the parts of one job; the last part to report sends the one final record.
class SearchTally {
 public:
  explicit SearchTally(unsigned parts) : running_(parts) {}

  // A part's end: its counts, or its error text. Exactly one final record leaves per job.
  void finish_part(const SearchSink& send, const std::expected<SearchCounts, std::string>& outcome);

 private:
  std::mutex mutex_;
  std::optional<std::string> error_;
  unsigned running_;
  SearchCounts sum_;
};

inline void finish_search_part(SearchTally& tally, const SearchSink& send,
                               const std::expected<SearchCounts, std::string>& outcome) {
  tally.finish_part(send, outcome);
}

}  // namespace uvo
