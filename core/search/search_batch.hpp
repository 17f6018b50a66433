#pragma once
// The local find's batch record, sent to the page as bytes. Every number is a u32,
// little-endian:
//   the header's length, then the header, JSON: {"paths":[one per file],"limited":[paths]}
//   ("limited" only when there are some);
//   the count of words, then the words: for each file its line count and the byte length of
//   its texts, then for each line its number (low and high half), the offset, the text's
//   length in UTF-16 units, the range count and the ranges (start, end);
//   the rest: for each file, its lines' texts (UTF-8) one after another.
// The texts are kept apart from the numbers so that a file's texts are decoded in one go; the
// paths go in the JSON header so that a name's bytes outside UTF-8 travel as JSON carries them.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/search/excerpt.hpp"

namespace uvo {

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

}  // namespace uvo
