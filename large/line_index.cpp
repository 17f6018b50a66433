#include "large/line_index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>

#include "large/line_feeds.hpp"

namespace uvo::large {

namespace {

[[noreturn]] void assertion_failed(const char* text) {
  std::fprintf(stderr, "assertion failed: %s\n", text);
  std::abort();
}

void check_config(const IndexConfig& config) {
  if (!(config.lines_per_checkpoint > 0 && config.bytes_per_checkpoint > 0))
    assertion_failed("config.lines_per_checkpoint > 0 && config.bytes_per_checkpoint > 0");
  if (!(config.scan_block_bytes > 0 && config.lookup_block_bytes > 0))
    assertion_failed("config.scan_block_bytes > 0 && config.lookup_block_bytes > 0");
}

uint64_t count_line_feeds(const char* data, size_t size) {
  uint64_t count = 0;
  const char* end = data + size;
  while (data < end) {
    const void* hit = std::memchr(data, '\n', static_cast<size_t>(end - data));
    if (!hit) break;
    ++count;
    data = static_cast<const char*>(hit) + 1;
  }
  return count;
}

void shrink(LineIndex& index) {
  index.checkpoints.shrink_to_fit();
  index.long_lines.shrink_to_fit();
}

}  // namespace

uint64_t LineIndex::memory_bytes() const {
  return 16 * static_cast<uint64_t>(checkpoints.capacity()) +
         24 * static_cast<uint64_t>(long_lines.capacity());
}

LineIndex new_line_index(const IndexConfig& config, uint64_t total) {
  check_config(config);
  LineIndex index;
  index.checkpoints.push_back({0, 0});
  index.config = config;
  index.total = total;
  index.complete = total == 0;
  return index;
}

namespace {

// The counters of a scan, kept in registers by scan_lines and written out for the slow steps.
struct ScanCounters {
  uint64_t breaks;
  uint64_t start;
  uint64_t longest;
  Checkpoint mark;  // the index's last checkpoint
};

// The line feeds of `bits` (bit i at offset g + i) one at a time: each may make a long line and
// a checkpoint.
[[gnu::noinline]] void line_feeds_one_by_one(LineIndex& index, ScanCounters& c, uint64_t bits,
                                             uint64_t g) {
  const IndexConfig& config = index.config;
  for (; bits != 0; bits &= bits - 1) {
    const uint64_t feed = g + static_cast<uint64_t>(__builtin_ctzll(bits));
    const uint64_t length = feed - c.start;
    c.longest = std::max(c.longest, length);
    if (length > config.long_line_bytes) index.long_lines.push_back({c.breaks, c.start, feed});
    c.breaks += 1;
    c.start = feed + 1;
    if (c.breaks - c.mark.line >= config.lines_per_checkpoint ||
        c.start - c.mark.offset >= config.bytes_per_checkpoint) {
      c.mark = {c.breaks, c.start};
      index.checkpoints.push_back(c.mark);
    }
  }
}

}  // namespace

// The line feeds are taken 64 bytes at a time as a bit mask. A stretch that makes no checkpoint
// and no long line changes only the counters, and once the longest line so far is 63 bytes or
// more only the stretch's first line can be longer: the lines that begin and end inside it are
// shorter. Such a stretch is applied at once, without a branch per feed; the others go through
// the per-line steps. When the longest line is longer still, runs of up to 4 KiB whose inner lines
// cannot beat it are counted without masks, and only their first and last feeds are looked up.
void scan_lines(LineIndex& index, std::string_view block) {
  const uint64_t base = index.scanned;
  const IndexConfig& config = index.config;
  const uint64_t long_bytes = config.long_line_bytes;
  constexpr uint64_t kShort = feeds::kStretch - 1;
  constexpr size_t kShortestRun = 256;
  ScanCounters c{index.line_breaks, index.line_start, index.longest, index.checkpoints.back()};
  uint64_t breaks = c.breaks;
  uint64_t start = c.start;
  uint64_t longest = c.longest;
  // The counts at which the next checkpoint is due (sums past 2^64 never come).
  auto due = [](uint64_t from, uint64_t apart) {
    return from + apart < from ? ~uint64_t{0} : from + apart;
  };
  uint64_t breaks_due = due(c.mark.line, config.lines_per_checkpoint);
  uint64_t start_due = due(c.mark.offset, config.bytes_per_checkpoint);
  // Inner lines of a stretch are never long lines.
  const bool short_inner_lines = long_bytes >= kShort;
  bool quick = short_inner_lines && longest >= kShort;
  auto stretch = [&](uint64_t bits, uint64_t g) __attribute__((always_inline)) {
    if (quick) [[likely]] {
      const uint64_t any = -static_cast<uint64_t>(bits != 0);
      const uint64_t first = static_cast<uint64_t>(__builtin_ctzll(bits | (uint64_t{1} << 63)));
      const uint64_t last = 63 - static_cast<uint64_t>(__builtin_clzll(bits | 1));
      const uint64_t length = (g + first - start) & any;
      const uint64_t next_breaks = breaks + feeds::count_bits(bits);
      const uint64_t next_start = start + ((g + last + 1 - start) & any);
      // Both checkpoint limits grow with each feed: if the last feed makes none, none does.
      if (length <= long_bytes && next_breaks < breaks_due && next_start < start_due) [[likely]] {
        longest = std::max(longest, length);
        breaks = next_breaks;
        start = next_start;
        return;
      }
    }
    c.breaks = breaks;
    c.start = start;
    c.longest = longest;
    line_feeds_one_by_one(index, c, bits, g);
    breaks = c.breaks;
    start = c.start;
    longest = c.longest;
    breaks_due = due(c.mark.line, config.lines_per_checkpoint);
    start_due = due(c.mark.offset, config.bytes_per_checkpoint);
    quick = short_inner_lines && longest >= kShort;
  };
  const char* data = block.data();
  const size_t size = block.size();
  size_t at = 0;
  while (size - at >= feeds::kStretch) {
    // The lines inside a run of n bytes are at most n - 2 bytes long.
    const uint64_t inner = std::min({longest, long_bytes, uint64_t{feeds::kMaxRun - 2}}) + 2;
    size_t run = std::min<size_t>(size - at, static_cast<size_t>(inner));
    if (run < kShortestRun) {
      stretch(feeds::mask(data + at), base + at);
      at += feeds::kStretch;
      continue;
    }
    run = size_t{1} << (63 - __builtin_clzll(run));  // 256, 512, ... 4096
    const char* from = data + at;
    const uint64_t n = feeds::count(from, run);
    if (n != 0) {
      bool done = false;
      if (breaks + n < breaks_due) {
        size_t f = 0;
        uint64_t bits;
        while ((bits = feeds::mask(from + f)) == 0) f += feeds::kStretch;
        const uint64_t first = base + at + f + static_cast<uint64_t>(__builtin_ctzll(bits));
        size_t l = run - feeds::kStretch;
        while ((bits = feeds::mask(from + l)) == 0) l -= feeds::kStretch;
        const uint64_t last = base + at + l + 63 - static_cast<uint64_t>(__builtin_clzll(bits));
        const uint64_t length = first - start;
        if (length <= long_bytes && last + 1 < start_due) {
          longest = std::max(longest, length);
          breaks += n;
          start = last + 1;
          done = true;
        }
      }
      if (!done)
        for (size_t k = 0; k < run; k += feeds::kStretch)
          stretch(feeds::mask(from + k), base + at + k);
    }
    at += run;
  }
  if (at < size) {
    // Zero bytes after the block's end are no line feeds.
    char tail[feeds::kStretch] = {};
    std::memcpy(tail, data + at, size - at);
    stretch(feeds::mask(tail), base + at);
  }
  index.line_breaks = breaks;
  index.line_start = start;
  index.longest = longest;
  index.scanned = base + size;
}

void finish_index(LineIndex& index) {
  if (index.complete) return;
  const uint64_t length = index.scanned - index.line_start;
  index.longest = std::max(index.longest, length);
  if (length > index.config.long_line_bytes)
    index.long_lines.push_back({index.line_breaks, index.line_start, index.scanned});
  index.complete = true;
  shrink(index);
}

namespace {

Io<void> scan_read(LineIndex& index, uint64_t start, uint64_t end, const ReadAt& read) {
  if (start >= end) return {};
  const size_t block = static_cast<size_t>(std::min<uint64_t>(end - start, 1048576));
  auto buffer = std::make_unique_for_overwrite<char[]>(block);
  for (uint64_t pos = start; pos < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, block));
    auto got = read(pos, buffer.get(), want);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return io_fail("the original file is shorter than when it was opened");
    scan_lines(index, std::string_view(buffer.get(), *got));
    pos += *got;
  }
  return {};
}

}  // namespace

Io<void> scan_original_span(LineIndex& index, const LineIndex& original, uint64_t start,
                            uint64_t end, const ReadAt& read) {
  const auto& marks = original.checkpoints;
  // The first checkpoint past start and the last one at or before end.
  auto first = std::upper_bound(marks.begin(), marks.end(), start,
                                [](uint64_t o, const Checkpoint& c) { return o < c.offset; });
  auto last = std::upper_bound(marks.begin(), marks.end(), end,
                               [](uint64_t o, const Checkpoint& c) { return o < c.offset; });
  if (first == marks.end() || last == marks.begin() || std::prev(last) <= first)
    return scan_read(index, start, end, read);
  --last;
  // Bytes up to the first checkpoint: they end with the line feed before it.
  if (auto head = scan_read(index, start, first->offset, read); !head) return head;
  const uint64_t line_shift = index.line_breaks - first->line;
  const uint64_t offset_shift = index.scanned - first->offset;
  for (auto it = first; it <= last; ++it) {
    const Checkpoint moved{it->line + line_shift, it->offset + offset_shift};
    if (moved.offset > index.checkpoints.back().offset) index.checkpoints.push_back(moved);
  }
  auto longs =
      std::lower_bound(original.long_lines.begin(), original.long_lines.end(), first->offset,
                       [](const LongLine& l, uint64_t o) { return l.start < o; });
  for (; longs != original.long_lines.end() && longs->end < last->offset; ++longs)
    index.long_lines.push_back(
        {longs->line + line_shift, longs->start + offset_shift, longs->end + offset_shift});
  index.longest = std::max(index.longest, std::min(original.longest, last->offset - first->offset));
  index.line_breaks = last->line + line_shift;
  index.line_start = last->offset + offset_shift;
  index.scanned = last->offset + offset_shift;
  return scan_read(index, last->offset, end, read);
}

IndexPiece index_piece_since(const LineIndex& index, size_t& sent_checkpoints, size_t& sent_long) {
  IndexPiece p;
  p.checkpoints.assign(index.checkpoints.begin() + long(sent_checkpoints), index.checkpoints.end());
  p.long_lines.assign(index.long_lines.begin() + long(sent_long), index.long_lines.end());
  sent_checkpoints = index.checkpoints.size();
  sent_long = index.long_lines.size();
  p.line_breaks = index.line_breaks;
  p.scanned = index.scanned;
  p.total = index.total;
  p.line_start = index.line_start;
  p.longest = index.longest;
  p.complete = index.complete;
  return p;
}

Io<void> join_index_pieces(LineIndex& index, const IndexPiece& piece) {
  Checkpoint last = index.checkpoints.back();
  bool follows = true;
  for (const Checkpoint& checkpoint : piece.checkpoints) {
    if (checkpoint.line <= last.line || checkpoint.offset <= last.offset) {
      follows = false;
      break;
    }
    last = checkpoint;
  }
  if (piece.scanned < index.scanned || piece.line_breaks < index.line_breaks) follows = false;
  if (!follows) return io_fail("the index pieces do not follow each other");
  index.checkpoints.insert(index.checkpoints.end(), piece.checkpoints.begin(),
                           piece.checkpoints.end());
  index.long_lines.insert(index.long_lines.end(), piece.long_lines.begin(), piece.long_lines.end());
  index.line_breaks = piece.line_breaks;
  index.scanned = piece.scanned;
  index.total = piece.total;
  index.line_start = piece.line_start;
  index.longest = piece.longest;
  if (piece.complete && !index.complete) {
    index.complete = true;
    shrink(index);
  }
  return {};
}

Lookup<uint64_t> line_start(const LineIndex& index, uint64_t line, const ReadAt& read) {
  if (line > index.line_breaks) return std::nullopt;
  auto it = std::upper_bound(index.checkpoints.begin(), index.checkpoints.end(), line,
                             [](uint64_t l, const Checkpoint& c) { return l < c.line; });
  const Checkpoint& checkpoint = *std::prev(it);  // (0, 0) always exists
  if (checkpoint.line == line) return checkpoint.offset;
  uint64_t k = line - checkpoint.line;
  // Read into, never zeroed: a lookup is made for every caret of a multi-caret edit.
  auto buffer = std::make_unique_for_overwrite<char[]>(index.config.lookup_block_bytes);
  uint64_t pos = checkpoint.offset;
  for (;;) {
    auto got = read(pos, buffer.get(), index.config.lookup_block_bytes);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::nullopt;
    const char* data = buffer.get();
    const char* end = data + *got;
    const char* at = data;
    while (at < end) {
      const void* hit = std::memchr(at, '\n', static_cast<size_t>(end - at));
      if (!hit) break;
      at = static_cast<const char*>(hit) + 1;
      if (--k == 0) return pos + static_cast<uint64_t>(at - data);
    }
    pos += *got;
  }
}

Lookup<uint64_t> line_of_offset(const LineIndex& index, uint64_t offset, const ReadAt& read) {
  if (offset > index.scanned || (offset == index.scanned && !index.complete)) return std::nullopt;
  if (offset >= index.line_start) return index.line_breaks;
  if (!index.long_lines.empty()) {
    auto it = std::upper_bound(index.long_lines.begin(), index.long_lines.end(), offset,
                               [](uint64_t o, const LongLine& l) { return o < l.start; });
    if (it != index.long_lines.begin() && std::prev(it)->end >= offset) return std::prev(it)->line;
  }
  auto it = std::upper_bound(index.checkpoints.begin(), index.checkpoints.end(), offset,
                             [](uint64_t o, const Checkpoint& c) { return o < c.offset; });
  const Checkpoint& checkpoint = *std::prev(it);
  uint64_t count = checkpoint.line;
  uint64_t pos = checkpoint.offset;
  const uint64_t block = index.config.lookup_block_bytes;
  // Made only when there is something to read, and never zeroed (see line_start).
  std::unique_ptr<char[]> buffer;
  if (pos < offset) buffer = std::make_unique_for_overwrite<char[]>(block);
  while (pos < offset) {
    auto got = read(pos, buffer.get(), std::min(block, offset - pos));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    count += count_line_feeds(buffer.get(), *got);
    pos += *got;
  }
  return count;
}

void ErrorSlot::set(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::optional<std::string> ErrorSlot::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void ErrorSlot::clear_if(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (text_ == text) text_.reset();
}

bool ErrorSlot::empty() const {
  std::lock_guard lock(mutex_);
  return !text_;
}

ReadAt reader_of(const ByteSource& source) {
  return [&source](uint64_t offset, char* buffer, size_t count) {
    return source.read_at(offset, buffer, count);
  };
}

Io<size_t> read_fully(const ByteSource& source, uint64_t offset, char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    auto got = source.read_at(offset + done, buffer + done, count - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

Io<uint64_t> LocalLineSource::line_of_offset(uint64_t offset) const {
  std::shared_lock lock(index_->lock);
  auto found = large::line_of_offset(index_->index, offset, reader_of(*source_));
  if (!found) return std::unexpected(found.error());
  if (!*found) return io_fail("the line index has not reached this offset");
  return **found;
}

Lookup<uint64_t> LocalLineSource::line_start(uint64_t line) const {
  std::shared_lock lock(index_->lock);
  return large::line_start(index_->index, line, reader_of(*source_));
}

namespace {

// A block of the index job is read this much at a time: the buffer stays in the processor's
// cache between the copy out of the page cache and the scan, which one read of 16 MiB did not
// (the job took two fifths longer then).
constexpr uint64_t kScanReadBytes = 262144;

// An index that goes on from where `index` stands: its counters and its last checkpoint.
LineIndex continuation_of(const LineIndex& index) {
  LineIndex next;
  next.checkpoints.push_back(index.checkpoints.back());
  next.config = index.config;
  next.line_breaks = index.line_breaks;
  next.scanned = index.scanned;
  next.total = index.total;
  next.line_start = index.line_start;
  next.longest = index.longest;
  next.complete = index.complete;
  return next;
}

// What `ahead`, made by continuation_of(index), found since.
void take_continuation(LineIndex& index, const LineIndex& ahead) {
  index.checkpoints.insert(index.checkpoints.end(), ahead.checkpoints.begin() + 1,
                           ahead.checkpoints.end());
  index.long_lines.insert(index.long_lines.end(), ahead.long_lines.begin(), ahead.long_lines.end());
  index.line_breaks = ahead.line_breaks;
  index.scanned = ahead.scanned;
  index.line_start = ahead.line_start;
  index.longest = ahead.longest;
}

}  // namespace

void index_range(const ByteSource& source, SharedIndex& shared, const std::atomic<bool>& stop,
                 ErrorSlot& errors, const IndexConfig& config,
                 const std::function<void(const LineIndex&)>& on_complete) {
  bool scan = true;
  if (IndexSource* remote = source.index_source()) {
    auto built = remote->build_index(config, stop, [&](const IndexPiece& piece) -> Io<void> {
      std::unique_lock lock(shared.lock);
      if (piece.replaces) shared.index = new_line_index(config, source.len());
      return join_index_pieces(shared.index, piece);
    });
    if (built || stop.load()) {
      scan = false;
    } else {
      const uint64_t total = source.len();
      std::unique_lock lock(shared.lock);
      shared.index = new_line_index(config, total);
    }
  }
  if (scan) {
    const uint64_t total = source.len();
    const uint64_t block = config.scan_block_bytes;
    std::vector<char> buffer(static_cast<size_t>(std::min(block, kScanReadBytes)));
    uint64_t offset = 0;
    bool ended = false;
    while (offset < total && !ended) {
      if (stop.load()) return;
      // A block is scanned apart from the shared index, which takes it whole under the lock.
      LineIndex ahead;
      {
        std::shared_lock lock(shared.lock);
        ahead = continuation_of(shared.index);
      }
      uint64_t got_bytes = 0;
      while (got_bytes < block && offset + got_bytes < total) {
        const uint64_t want = std::min<uint64_t>(buffer.size(), block - got_bytes);
        auto got = source.read_at(offset + got_bytes, buffer.data(), static_cast<size_t>(want));
        if (!got) {
          errors.set(got.error().text());
          return;
        }
        if (*got == 0) {
          ended = true;
          break;
        }
        scan_lines(ahead, std::string_view(buffer.data(), *got));
        got_bytes += *got;
      }
      if (got_bytes > 0) {
        std::unique_lock lock(shared.lock);
        take_continuation(shared.index, ahead);
      }
      offset += got_bytes;
    }
  }
  if (stop.load()) return;
  // The finished index goes to `on_complete` (the line-index cache) before it is published as
  // complete, so whoever sees it complete and opens the file again finds the cache written.
  LineIndex finished;
  {
    std::shared_lock lock(shared.lock);
    finished = shared.index;
  }
  if (scan) finish_index(finished);
  if (on_complete) on_complete(finished);
  if (scan) {
    std::unique_lock lock(shared.lock);
    shared.index = std::move(finished);
  }
}

}  // namespace uvo::large
