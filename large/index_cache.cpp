/*
 * Keeps finished line indexes on disk so that an unchanged large file need not be scanned again.
 * The writer stores the path, fingerprint, settings, counters and tables in a fixed order, and the
 * reader checks them in that same order, so the two must change together. The cache folder has to
 * be set first; without it both do nothing. Failures are never reported: a write just ends, and a
 * read returns no index.
 */
#include "large/index_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "large/added_store.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo::large {

namespace {

// Guards the value behind folder_value(), which must only be touched with this lock held.
std::mutex folder_mutex;
std::optional<std::filesystem::path>& folder_value() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}

// Writes the lowest byte first whatever the machine's own order, and as many bytes as T has.
// Callers name uint64_t where the field must be 8 bytes wide, since get64 reads nothing narrower.
template <class T>
void put(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must make sure that at + 8 bytes exist. The unsigned char step keeps bytes from 0x80
// up from spreading their sign into the higher bits.
uint64_t get64(std::string_view bytes, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i)
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Takes 16 bytes, low half first. An absent time becomes sixteen FF bytes, a value no real time
// reaches, because 64-bit ticks times 100 stay far below 2^128.
std::string encoded_time(const Fingerprint& print) {
  std::string out;
  auto ns = modified_nanoseconds(print.modified);
  if (!ns) return std::string(16, '\xFF');
  put<uint64_t>(out, static_cast<uint64_t>(*ns));
  put<uint64_t>(out, static_cast<uint64_t>(*ns >> 64));
  return out;
}

std::string encoded_identity(const Fingerprint& print) {
  if (!print.identity) return std::string(16, '\xFF');
  std::string out;
  put(out, print.identity->low);
  put(out, print.identity->high);
  return out;
}

// The same text feeds the name hash, the stored path and the comparison on reading, so the three
// agree.
std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.string());
}

}  // namespace

void set_index_cache_folder(std::filesystem::path folder) {
  std::lock_guard lock(folder_mutex);
  // The first folder wins; later calls change nothing.
  if (!folder_value()) folder_value() = std::move(folder);
}

std::optional<std::filesystem::path> index_cache_folder() {
  std::lock_guard lock(folder_mutex);
  return folder_value();
}

std::string cache_file_name(const std::filesystem::path& path) {
  // The path exactly: names that differ only in case are different files here.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : path_text(path)) {
    // This is 64-bit FNV-1a, and the product wraps on purpose. Different paths may share a hash,
    // which is why the file also stores the full path for the reader to compare.
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}.idx", hash);
}

void write_index_cache(const std::filesystem::path& path, const Fingerprint& fingerprint,
                       const LineIndex& index) {
  auto folder = index_cache_folder();
  // An index whose total differs from the fingerprint's size describes another state of the file
  // and must not be stored under it.
  if (!index.complete || fingerprint.size < kCachedFileMinBytes ||
      fingerprint.size != index.total || !folder)
    return;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (error) return;
  const std::string name = cache_file_name(path);
  const auto target = *folder / name;
  // Replaces "idx" with "tmp" and the process id, such as "0123456789abcdef.tmp4711", so that two
  // processes do not write into the same temporary file.
  const auto temporary =
      *folder / (name.substr(0, name.size() - 3) + "tmp" + std::to_string(::getpid()));

  const std::string stored = path_text(path);
  std::string out = "UVOIDX01";
  // The length goes first because the path is the only field of varying size before the tables.
  put<uint64_t>(out, stored.size());
  out += stored;
  put<uint64_t>(out, fingerprint.size);
  out += encoded_time(fingerprint);
  out += encoded_identity(fingerprint);
  // samples has 32 bits but is stored as 8 bytes like its neighbours.
  put<uint64_t>(out, fingerprint.samples);
  put(out, index.config.lines_per_checkpoint);
  put(out, index.config.bytes_per_checkpoint);
  put(out, index.config.long_line_bytes);
  put(out, index.line_breaks);
  put(out, index.scanned);
  put(out, index.total);
  put(out, index.line_start);
  put(out, index.longest);
  put<uint64_t>(out, index.checkpoints.size());
  for (const Checkpoint& c : index.checkpoints) {
    put(out, c.line);
    put(out, c.offset);
  }
  put<uint64_t>(out, index.long_lines.size());
  for (const LongLine& l : index.long_lines) {
    put(out, l.line);
    put(out, l.start);
    put(out, l.end);
  }
  {
    auto file = create_truncated(temporary);
    if (!file) return;
    if (!write_all_at(*file, out, 0)) return;
  }
  // Both names are in one folder, so the rename swaps the file in one step and a reader sees
  // either the old or the new contents, never half of them.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return;

  // Sweep: stale temporary files, and all but the 64 most recently used cache files.
  struct Candidate {
    std::filesystem::path path;
    std::filesystem::file_time_type time;
  };
  std::vector<Candidate> candidates;
  std::filesystem::directory_iterator it(*folder, error);
  // The new cache file is already in place; an error from here on only skips cleaning up.
  if (error) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : it) {
    const std::string ext = entry.path().extension().string();
    if (ext.size() < 4) continue;  // "." plus at least 3 bytes
    const std::string bare = ext.substr(1);
    if (!is_valid_utf8(bare)) continue;
    std::error_code ignored;
    const auto time = entry.last_write_time(ignored);
    if (ignored) continue;
    if (bare == "idx") {
      candidates.push_back({entry.path(), time});
    } else if (bare.starts_with("tmp") && now - time > std::chrono::seconds(3600)) {
      // A temporary file younger than an hour may still be in use by another process.
      std::filesystem::remove(entry.path(), ignored);
    }
  }
  if (candidates.size() > 64) {
    // Newest first, so the entries from position 64 on are the oldest: of 70 files, 6 go. A
    // successful read renews a file's time and so protects it.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
    for (size_t i = 64; i < candidates.size(); ++i) {
      std::error_code ignored;
      std::filesystem::remove(candidates[i].path, ignored);
    }
  }
}

std::optional<LineIndex> index_from_parts(const IndexConfig& config,
                                          std::vector<Checkpoint> checkpoints,
                                          std::vector<LongLine> long_lines,
                                          const IndexCounters& counters) {
  if (checkpoints.empty() || checkpoints.front() != Checkpoint{0, 0}) return std::nullopt;
  for (size_t i = 1; i < checkpoints.size(); ++i)
    if (checkpoints[i].line <= checkpoints[i - 1].line ||
        checkpoints[i].offset <= checkpoints[i - 1].offset)
      return std::nullopt;
  if (checkpoints.back().line > counters.line_breaks ||
      checkpoints.back().offset > counters.total || counters.scanned != counters.total ||
      counters.line_start > counters.total)
    return std::nullopt;
  LineIndex index;
  index.checkpoints = std::move(checkpoints);
  index.long_lines = std::move(long_lines);
  index.config = config;
  index.line_breaks = counters.line_breaks;
  index.scanned = counters.scanned;
  index.total = counters.total;
  index.line_start = counters.line_start;
  index.longest = counters.longest;
  index.complete = true;
  return index;
}

std::optional<LineIndex> read_index_cache(const std::filesystem::path& path,
                                          const Fingerprint& fingerprint,
                                          const IndexConfig& config) {
  auto folder = index_cache_folder();
  if (!folder) return std::nullopt;
  const auto file = *folder / cache_file_name(path);
  auto bytes = read_regular_file(file);
  if (!bytes) return std::nullopt;
  // Deletes a file that fails a check, so it is not read and refused again next time. A missing or
  // unreadable file does not come this way.
  const auto invalid = [&]() -> std::optional<LineIndex> {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return std::nullopt;
  };
  std::string_view data = *bytes;
  // The 16 bytes are the marker and the path length; this test also keeps the subtraction below
  // from wrapping.
  if (data.size() < 16 || data.substr(0, 8) != "UVOIDX01") return invalid();
  const uint64_t l = get64(data, 8);
  if (l > data.size() - 16) return invalid();
  if (data.substr(16, l) != path_text(path)) return invalid();
  std::string_view rest = data.substr(16 + l);
  // From here the offsets count from the end of the path. Each size test stands before its read
  // and short-circuits, so a truncated file is refused without reading past its end.
  if (rest.size() < 8 || get64(rest, 0) != fingerprint.size) return invalid();
  if (rest.size() < 24 || rest.substr(8, 16) != encoded_time(fingerprint)) return invalid();
  if (rest.size() < 40 || rest.substr(24, 16) != encoded_identity(fingerprint)) return invalid();
  if (rest.size() < 48 || get64(rest, 40) != fingerprint.samples) return invalid();
  if (rest.size() < 72 || get64(rest, 48) != config.lines_per_checkpoint ||
      get64(rest, 56) != config.bytes_per_checkpoint || get64(rest, 64) != config.long_line_bytes)
    return invalid();
  if (rest.size() < 120) return invalid();
  // The values are taken by position, in the order the writer puts them: line breaks, scanned,
  // total, line start, longest.
  IndexCounters counters{get64(rest, 72), get64(rest, 80), get64(rest, 88), get64(rest, 96),
                         get64(rest, 104)};
  const uint64_t n = get64(rest, 112);
  rest.remove_prefix(120);
  // Dividing avoids the overflow that n * 16 could have, and it bounds the allocation by the bytes
  // present: 160 bytes left allow at most 10 checkpoints.
  if (n > rest.size() / 16) return invalid();
  std::vector<Checkpoint> checkpoints(n);
  for (uint64_t i = 0; i < n; ++i) checkpoints[i] = {get64(rest, 16 * i), get64(rest, 16 * i + 8)};
  rest.remove_prefix(16 * n);
  if (rest.size() < 8) return invalid();
  const uint64_t m = get64(rest, 0);
  rest.remove_prefix(8);
  // The same guard, with three 8-byte numbers for each long line.
  if (m > rest.size() / 24) return invalid();
  std::vector<LongLine> long_lines(m);
  for (uint64_t i = 0; i < m; ++i)
    long_lines[i] = {get64(rest, 24 * i), get64(rest, 24 * i + 8), get64(rest, 24 * i + 16)};
  auto index = index_from_parts(config, std::move(checkpoints), std::move(long_lines), counters);
  if (!index || index->total != fingerprint.size) return invalid();
  ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);  // counts as recently used
  return index;
}

}  // namespace uvo::large
