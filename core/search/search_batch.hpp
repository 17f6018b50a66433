#pragma once
// Find in files' batch record, sent to the page as bytes by the local search and by the search
// on a server alike. Every number is a u32, little-endian:
//   the header's length, then the header, JSON: {"paths":[one per file],"limited":[paths]}
//   ("limited" only when there are some);
//   the count of words, then the words: for each file its line count and the byte length of
//   its texts, then for each line its number (low and high half), the offset, the text's
//   length in UTF-16 units, the range count and the ranges (start, end);
//   the rest: for each file, its lines' texts (UTF-8) one after another.
// The texts are kept apart from the numbers so that a file's texts are decoded in one go; the
// paths go in the JSON header so that a name's bytes outside UTF-8 travel as JSON carries them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/search/excerpt.hpp"

namespace uvo {

// The wait before the next batch, a quarter of the time the search has run, from 20 to 100 ms:
// early batches come often, so that the page takes them in while the search still runs and the
// last one is small; later ones come seldom, since the page's merge of each batch copies the
// whole list it keeps.
std::chrono::steady_clock::duration batch_interval(std::chrono::steady_clock::duration elapsed);

// A file with very many matching lines goes to the batches in parts of about this much text, so
// that it streams and its counts stay within the batch's 32-bit numbers.
inline constexpr size_t kFilePartBytes = 8u << 20;

// One file's matching lines, gathered by the thread that searches it.
struct FileMatches {
  std::string words;  // each line's numbers, as the batch holds them
  std::string texts;  // the lines' texts, one after another
  uint32_t lines = 0;
  // `line` counts from 1; the excerpt's text is valid UTF-8.
  void add(uint64_t line, const LineExcerpt& excerpt);
  bool empty() const { return lines == 0; }
};

class SearchBatch {
 public:
  bool empty() const { return files_ == 0 && limited_.empty(); }
  void add(std::string_view path, const FileMatches& file);
  // A file whose search stopped at the expression's limits.
  void add_limited(std::string_view path);
  // The record of everything added since the last take; the batch is empty afterwards.
  std::string take();

 private:
  std::string paths_;    // JSON strings joined by commas
  std::string limited_;  // likewise
  std::string words_;
  std::string texts_;
  uint32_t files_ = 0;
};

// Matching lines that arrive one after another, file by file (a server's grep output), gathered
// into a batch: each run of one file's lines is one entry, cut into parts of kFilePartBytes.
class StreamedBatch {
 public:
  // Each path goes into the record after `prefix` (a server's "ssh://<connection>").
  explicit StreamedBatch(std::string prefix = {}) : prefix_(std::move(prefix)) {}
  bool empty() const { return file_.empty() && batch_.empty(); }
  // `line` counts from 1; the excerpt's text is valid UTF-8.
  void add(std::string_view path, uint64_t line, const LineExcerpt& excerpt);
  // The record of every line added since the last take; the batch is empty afterwards.
  std::string take();
  void clear();

 private:
  void close_file();

  std::string prefix_;
  SearchBatch batch_;
  std::string path_;  // the file whose lines `file_` holds
  FileMatches file_;
};

}  // namespace uvo
