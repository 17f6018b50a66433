#pragma once
// The line searcher of find in files: reads a file in blocks, decodes what its byte-order mark
// names (UTF-16 to UTF-8, a UTF-8 mark dropped; unmarked bytes are taken as UTF-8), stops at the
// first NUL byte (the block holding it is not searched) and hands every matching line to the
// caller with its number and match spans.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/search/line_matcher.hpp"

namespace uvo {

// A matching line: its number (from 1), its text with the line break, its spans. Answer false
// to end the search of the file.
using MatchingLineFn = std::function<bool(uint64_t number, std::string_view line,
                                          const std::vector<RegexSpan>& spans)>;

enum class FileSearchEnd {
  Finished,  // read to its end (or to a NUL byte)
  Stopped,   // the caller answered false
  Failed,    // a read error, or a line longer than the buffer may grow
  Limited,   // a line ran into the expression's limits; the file is searched no further
};

struct FileSearchLimits {
  size_t block_bytes = 256 * 1024;
  size_t max_line_bytes = 16u << 20;
};

// The line feeds in `text`, eight bytes at a time: every line of every searched file is counted
// for its number, and a loop over single bytes was the searcher's largest cost.
size_t count_line_feeds(std::string_view text);

// `fd` is open for reading; it is not closed.
FileSearchEnd search_file(int fd, const LineMatcher& matcher, LineMatcher::Scratch& scratch,
                          const MatchingLineFn& on_line, const FileSearchLimits& limits = {});

}  // namespace uvo
