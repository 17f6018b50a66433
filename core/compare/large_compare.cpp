/*
 * Streams both files through per-line hashing, diffs the two hash sequences, then rereads the
 * files to attach offsets and texts to the changed blocks. Equal sequences end the job before the
 * diff and the second pass. The passes share one read buffer and one list of hunks, of which each
 * second pass fills its own side. Failures travel up as return values and the entry point turns
 * the first into the error event; a raised cancel flag takes the same path, tested before each
 * block read.
 */
#include "core/compare/large_compare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/diff/engine.hpp"
#include "core/json/dump.hpp"
#include "core/json/read.hpp"
#include "platform/io_error.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr size_t kBlock = 4 * 1024 * 1024;
// A block of 10 changed lines carries 8 texts per side, while its counts still say 10.
constexpr size_t kTextsPerSide = 8;
constexpr size_t kTextBytes = 400;

// A failure of the job: the text of its final "error" event.
struct Failure {
  std::string message;
};

// Must run straight after the failed call, before anything else can overwrite errno.
Failure os_failure() {
  return {os_error_text(errno)};
}

// Owns one descriptor and closes it on every way out of a pass; -1 means there is nothing to
// close.
class File {
 public:
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::optional<Failure> open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return os_failure();
    return std::nullopt;
  }
  // Bytes read into buffer, 0 at the end; a failure for a read error.
  std::expected<size_t, Failure> read(char* buffer, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that interrupts the read before any byte arrives is no failure: the read is tried
      // again.
      if (errno != EINTR) return std::unexpected(os_failure());
    }
  }

 private:
  int fd_ = -1;
};

std::expected<uint64_t, Failure> file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_failure());
  return static_cast<uint64_t>(st.st_size);
}

// Thins the events to steps of more than a hundredth of both files together. The division rounds
// down, so a total of 12 bytes gives a step of 0 and every advance is reported. A short tail can
// go unreported, leaving the last done below total.
struct Progress {
  const CompareSink& sink;
  uint64_t total;
  uint64_t last = 0;
  void report(uint64_t done) {
    // The subtraction is unsigned: without the test, a done below last would wrap to a huge step.
    uint64_t since = done > last ? done - last : 0;
    if (since > total / 100) {
      Json event;
      event["kind"] = "progress";
      event["done"] = done;
      event["total"] = total;
      sink(dump_json(event));
      last = done;
    }
  }
};

// Appends one hash per line to hashes. The normalizer lives across reads, so a line cut by the end
// of a block hashes like a whole one. The offset is added to the progress, so that the second file
// counts on from the first.
std::optional<Failure> hash_file_lines(const std::string& path, const DiffOptions& options,
                                       const std::atomic<bool>& cancel, std::vector<char>& buffer,
                                       uint64_t offset, Progress& progress,
                                       std::vector<uint64_t>& hashes) {
  File file;
  if (auto failed = file.open(path)) return failed;
  std::optional<LineNormalizer> line;
  line.emplace(options);
  bool open_line = false;
  // Holds back a CR at the end of a piece until it is known what follows. With "a\r" in one block
  // and "\n" in the next, the piece before the line feed is empty and returns early, so the CR
  // stays held; with "b" next, the CR is written first.
  auto write = [&](std::string_view piece) {
    if (piece.empty()) return;
    open_line = true;
    if (line->held_cr) {
      line->held_cr = false;
      line->write("\r");
    }
    if (piece.back() == '\r') {
      line->write(piece.substr(0, piece.size() - 1));
      line->held_cr = true;
    } else {
      line->write(piece);
    }
  };
  uint64_t read_so_far = 0;
  for (;;) {
    if (cancel.load()) return Failure{"cancelled"};
    auto n = file.read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view block(buffer.data(), *n);
    size_t pos = 0;
    while (pos < block.size()) {
      size_t lf = block.find('\n', pos);
      if (lf == std::string_view::npos) {
        write(block.substr(pos));
        break;
      }
      write(block.substr(pos, lf - pos));
      hashes.push_back(line->finish());
      // A fresh normalizer for each line, so that nothing of the last one enters the next hash.
      line.emplace(options);
      open_line = false;
      pos = lf + 1;
    }
    read_so_far += *n;
    progress.report(offset + read_so_far);
  }
  // A last line without a line feed still counts, but "a\nb\n" leaves nothing open and gives two
  // hashes, not three.
  if (open_line || line->held_cr) hashes.push_back(line->finish());
  return std::nullopt;
}

// The block counts in lines, the offsets in bytes. An offset stays 0 when the block starts past
// the last line of that side.
struct Hunk {
  diff::ChangeBlock block;
  uint64_t left_offset = 0, right_offset = 0;
  std::vector<std::string> left_lines, right_lines;
};

// Second pass over one side: the start offsets of the blocks' first lines and the texts of
// their first lines.
std::optional<Failure> collect_hunk_lines(const std::string& path, bool left,
                                          std::vector<Hunk>& hunks, const std::atomic<bool>& cancel,
                                          std::vector<char>& buffer) {
  struct Want {
    size_t line;
    size_t hunk;
    bool offset;  // else a text
  };
  std::vector<Want> wants;
  for (size_t h = 0; h < hunks.size(); ++h) {
    size_t first = left ? hunks[h].block.old_start : hunks[h].block.new_start;
    size_t count = left ? hunks[h].block.old_count : hunks[h].block.new_count;
    // Asked for even when the count is 0, since a pure insertion still has a place on the other
    // side.
    wants.push_back({first, h, true});
    for (size_t k = 0; k < std::min(count, kTextsPerSide); ++k)
      wants.push_back({first + k, h, false});
  }
  // Ascending lines let a single forward read serve all the wants, and put the texts of each hunk
  // in line order.
  std::stable_sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) {
    if (a.line != b.line) return a.line < b.line;
    if (a.hunk != b.hunk) return a.hunk < b.hunk;
    return !a.offset && b.offset;
  });
  if (wants.empty()) return std::nullopt;

  File file;
  if (auto failed = file.open(path)) return failed;
  size_t next = 0;  // first unserved want
  size_t line_index = 0;
  uint64_t file_pos = 0;  // offset of block start in the file
  bool in_line = false;
  uint64_t line_start = 0;
  std::string text;  // the wanted line's first bytes
  // Runs at the end of every line passed, wanted or not, to keep line_index right. One line can
  // serve several wants: the offset of a block and its first text name the same line.
  auto finish_line = [&] {
    if (text.size() > kTextBytes) text.resize(kTextBytes);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    for (; next < wants.size() && wants[next].line == line_index; ++next) {
      Hunk& hunk = hunks[wants[next].hunk];
      if (wants[next].offset) {
        (left ? hunk.left_offset : hunk.right_offset) = line_start;
      } else {
        (left ? hunk.left_lines : hunk.right_lines).push_back(utf8_lossy(text));
      }
    }
    text.clear();
    ++line_index;
    in_line = false;
  };
  // Stops at the last want served, so the rest of a big file is not read again.
  while (next < wants.size()) {
    if (cancel.load()) return Failure{"cancelled"};
    auto n = file.read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view block(buffer.data(), *n);
    size_t pos = 0;
    while (pos < block.size() && next < wants.size()) {
      // Set once per line: a line running on into the next block keeps the offset where it began.
      if (!in_line) {
        in_line = true;
        line_start = file_pos + pos;
      }
      bool wanted = wants[next].line == line_index;
      size_t lf = block.find('\n', pos);
      size_t end = lf == std::string_view::npos ? block.size() : lf;
      if (wanted && text.size() <= kTextBytes) {
        // One byte past the limit shows whether a CR at the limit ends the line.
        size_t take = std::min(end - pos, kTextBytes + 1 - text.size());
        text.append(block.substr(pos, take));
      }
      if (lf == std::string_view::npos) {
        pos = block.size();
        break;
      }
      finish_line();
      pos = lf + 1;
    }
    // Advanced only after the walk, because line_start adds pos to the offset of the block's first
    // byte.
    file_pos += *n;
  }
  // Serves a wanted last line that has no line feed.
  if (in_line && next < wants.size()) finish_line();
  return std::nullopt;
}

Json block_json(const diff::ChangeBlock& b) {
  return Json::array({b.old_start, b.old_count, b.new_start, b.new_count});
}

// Sends the "large" event as its very last step before success, so a failure returned from here
// never follows a final event.
std::optional<Failure> compare(const std::string& left, const std::string& right,
                               const DiffOptions& options, const std::atomic<bool>& cancel,
                               const CompareSink& sink, const LargeCompareLimits& limits) {
  auto left_size = file_size(left);
  if (!left_size) return left_size.error();
  auto right_size = file_size(right);
  if (!right_size) return right_size.error();
  auto base = file_size(left);
  if (!base) return base.error();
  Progress progress{sink, *left_size + *right_size};
  std::vector<char> buffer(kBlock, 0);
  std::vector<uint64_t> a, b;
  if (auto failed = hash_file_lines(left, options, cancel, buffer, 0, progress, a)) return failed;
  if (auto failed = hash_file_lines(right, options, cancel, buffer, *base, progress, b))
    return failed;
  // The hashes are of normalized lines, so files of different sizes can be identical, as with CR
  // LF against LF.
  if (a == b) {
    Json event;
    event["kind"] = "large";
    event["identical"] = true;
    event["leftLines"] = a.size();
    event["rightLines"] = b.size();
    event["truncated"] = false;
    event["hunks"] = Json::array();
    sink(dump_json(event));
    return std::nullopt;
  }
  // The clock starts after the hashing, so slow reading takes nothing from the time for the diff.
  auto deadline = diff::Clock::now() + limits.deadline;
  diff::Diff d = diff::diff_tokens(a, b, diff::Algorithm::Myers, deadline);
  bool truncated = diff::Clock::now() >= deadline;
  auto blocks = diff::ops_to_change_blocks(d.ops);
  // Keeps the first blocks in file order; truncated is not touched by this cut.
  if (blocks.size() > limits.max_blocks) blocks.resize(limits.max_blocks);
  std::vector<Hunk> hunks;
  hunks.reserve(blocks.size());
  for (const auto& block : blocks) hunks.push_back({block});
  if (auto failed = collect_hunk_lines(left, true, hunks, cancel, buffer)) return failed;
  if (auto failed = collect_hunk_lines(right, false, hunks, cancel, buffer)) return failed;
  Json list = Json::array();
  for (Hunk& h : hunks) {
    Json item;
    item["hunk"] = block_json(h.block);
    item["leftOffset"] = h.left_offset;
    item["rightOffset"] = h.right_offset;
    item["leftLines"] = std::move(h.left_lines);
    item["rightLines"] = std::move(h.right_lines);
    list.push_back(std::move(item));
  }
  Json event;
  event["kind"] = "large";
  event["identical"] = false;
  event["leftLines"] = a.size();
  event["rightLines"] = b.size();
  event["truncated"] = truncated;
  event["hunks"] = std::move(list);
  sink(dump_json(event));
  return std::nullopt;
}

}  // namespace

// Takes the flag by value, which keeps it alive for the whole run even after the job table has
// dropped its entry.
void run_large_compare(const std::string& left, const std::string& right,
                       const DiffOptions& options, CancelFlag cancel, const CompareSink& sink,
                       const LargeCompareLimits& limits) {
  if (auto failed = compare(left, right, options, *cancel, sink, limits))
    sink(compare_error_event(failed->message));
}

}  // namespace uvo
