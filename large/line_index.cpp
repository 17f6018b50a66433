#include "large/line_index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>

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

void scan_lines(LineIndex& index, std::string_view block) {
  const uint64_t base = index.scanned;
  const IndexConfig& config = index.config;
  const char* data = block.data();
  const char* end = data + block.size();
  const char* at = data;
  while (at < end) {
    const void* hit = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (!hit) break;
    const char* feed = static_cast<const char*>(hit);
    const uint64_t g = base + static_cast<uint64_t>(feed - data);
    const uint64_t length = g - index.line_start;
    index.longest = std::max(index.longest, length);
    if (length > config.long_line_bytes)
      index.long_lines.push_back({index.line_breaks, index.line_start, g});
    index.line_breaks += 1;
    index.line_start = g + 1;
    const Checkpoint& last = index.checkpoints.back();
    if (index.line_breaks - last.line >= config.lines_per_checkpoint ||
        (g + 1) - last.offset >= config.bytes_per_checkpoint)
      index.checkpoints.push_back({index.line_breaks, g + 1});
    at = feed + 1;
  }
  index.scanned = base + block.size();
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
    std::vector<char> buffer(config.scan_block_bytes);
    uint64_t offset = 0;
    while (offset < total) {
      if (stop.load()) return;
      auto got = source.read_at(offset, buffer.data(), buffer.size());
      if (!got) {
        errors.set(got.error().text());
        return;
      }
      if (*got == 0) break;
      {
        std::unique_lock lock(shared.lock);
        scan_lines(shared.index, std::string_view(buffer.data(), *got));
      }
      offset += *got;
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
