/*
 * Packs matching lines into the binary batch record. FileMatches encodes a file's lines as they
 * are found, SearchBatch appends such finished blocks file by file, and its take() joins them
 * behind a JSON header. StreamedBatch builds on both for lines that arrive singly. Nothing here
 * locks, so a batch shared between threads needs its owner's lock.
 */
#include "core/search/search_batch.hpp"

#include <algorithm>
#include <utility>

#include "core/json/dump.hpp"

namespace uvo {
namespace {

void put_u32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  out.append(bytes, 4);
}

void put_u32_at(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

// After 200 ms of searching the wait is 50 ms; the lower bound holds up to 80 ms, the upper one
// from 400 ms on.
std::chrono::steady_clock::duration batch_interval(std::chrono::steady_clock::duration elapsed) {
  return std::clamp<std::chrono::steady_clock::duration>(elapsed / 4, std::chrono::milliseconds(20),
                                                         std::chrono::milliseconds(100));
}

void FileMatches::add(uint64_t line, const LineExcerpt& e) {
  put_u32(words, static_cast<uint32_t>(line));
  put_u32(words, static_cast<uint32_t>(line >> 32));
  put_u32(words, e.offset);
  put_u32(words, utf16_units(e.text));
  put_u32(words, static_cast<uint32_t>(e.ranges.size()));
  for (auto [start, end] : e.ranges) {
    put_u32(words, start);
    put_u32(words, end);
  }
  texts += e.text;
  ++lines;
}

void SearchBatch::add(std::string_view path, const FileMatches& file) {
  // Tests the count before raising it, so the first path gets no comma. A file passed on in parts
  // has its path listed once per part.
  if (files_++) paths_ += ',';
  append_json_string(paths_, path);
  put_u32(words_, file.lines);
  put_u32(words_, static_cast<uint32_t>(file.texts.size()));
  words_ += file.words;
  texts_ += file.texts;
}

void SearchBatch::add_limited(std::string_view path) {
  if (!limited_.empty()) limited_ += ',';
  append_json_string(limited_, path);
}

std::string SearchBatch::take() {
  std::string out;
  out.reserve(16 + paths_.size() + limited_.size() + words_.size() + texts_.size() + 32);
  // Holds the place of the header's length, which is known only once the header is written.
  put_u32(out, 0);
  out += "{\"paths\":[";
  out += paths_;
  out += ']';
  if (!limited_.empty()) {
    out += ",\"limited\":[";
    out += limited_;
    out += ']';
  }
  out += '}';
  // The length leaves out its own four bytes: {"paths":["a"]} makes `out` 19 bytes long and is
  // stored as 15.
  put_u32_at(out, 0, static_cast<uint32_t>(out.size() - 4));
  put_u32(out, static_cast<uint32_t>(words_.size() / 4));
  out += words_;
  out += texts_;
  *this = SearchBatch{};
  return out;
}

void StreamedBatch::add(std::string_view path, uint64_t line, const LineExcerpt& excerpt) {
  if (path != path_) {
    // Must come before `path_` changes, because close_file enters the gathered lines under the old
    // path.
    close_file();
    path_ = path;
  }
  file_.add(line, excerpt);
  if (file_.texts.size() >= kFilePartBytes) close_file();
}

std::string StreamedBatch::take() {
  close_file();
  return batch_.empty() ? std::string() : batch_.take();
}

void StreamedBatch::clear() {
  batch_ = {};
  file_ = {};
}

void StreamedBatch::close_file() {
  // Keeps an entry without lines out of the batch, as on the very first path or right after a part
  // was cut.
  if (file_.empty()) return;
  batch_.add(prefix_ + path_, file_);
  file_ = {};
}

}  // namespace uvo
