#pragma once
// The line-index cache: one "UVOIDX01" file per path (named by a hash of the path) for
// every complete index of a local file of 16 MiB or more, reused while the file's fingerprint and
// the index config match. At most 64 files, the least recently used removed first. Nothing is
// read or written until the process-wide folder is set; no failure reaches the user.

#include <filesystem>
#include <optional>
#include <string>

#include "large/file_stamp.hpp"
#include "large/line_index.hpp"

namespace uvo::large {

inline constexpr uint64_t kCachedFileMinBytes = 16777216;

// Set once at start-up; a second call keeps the first value.
void set_index_cache_folder(std::filesystem::path folder);
std::optional<std::filesystem::path> index_cache_folder();

std::string cache_file_name(const std::filesystem::path& path);
void write_index_cache(const std::filesystem::path& path, const Fingerprint& fingerprint,
                       const LineIndex& index);
std::optional<LineIndex> read_index_cache(const std::filesystem::path& path,
                                          const Fingerprint& fingerprint,
                                          const IndexConfig& config);

struct IndexCounters {
  uint64_t line_breaks = 0;
  uint64_t scanned = 0;
  uint64_t total = 0;
  uint64_t line_start = 0;
  uint64_t longest = 0;
};
std::optional<LineIndex> index_from_parts(const IndexConfig& config,
                                          std::vector<Checkpoint> checkpoints,
                                          std::vector<LongLine> long_lines,
                                          const IndexCounters& counters);

}  // namespace uvo::large
