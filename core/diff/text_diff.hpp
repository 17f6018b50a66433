#pragma once
// The three diffs of texts held in memory: a unified patch, the changed line blocks (for the
// gutter's change marks) and the changed word ranges of line pairs. None fails: each has a time
// limit after which the engine answers a coarser, complete result.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compare/diff_options.hpp"
#include "core/diff/engine.hpp"

namespace uvo::diff {

inline constexpr std::chrono::milliseconds kUnifiedLimit{5000};
inline constexpr std::chrono::milliseconds kHunksLimit{5000};
inline constexpr std::chrono::milliseconds kWordsLimit{200};

// Lines with their own line ends (LF, CR LF or a lone CR); text after the last line end is a
// last line without one.
std::vector<std::string_view> split_lines_keeping_ends(std::string_view text);

// A patch with 3 lines of context; the empty text when the two texts are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_name, std::string_view new_name,
                         std::chrono::milliseconds limit = kUnifiedLimit);

std::vector<ChangeBlock> line_hunks(std::string_view old_text, std::string_view new_text,
                                    const DiffOptions& options,
                                    std::chrono::milliseconds limit = kHunksLimit);

// [start, end) in UTF-16 code units of one side's text.
using Range = std::pair<size_t, size_t>;
struct WordRanges {
  std::vector<Range> old_ranges, new_ranges;
};

// The changed words of one pair of texts; whitespace runs never make a range of their own.
WordRanges word_ranges(std::string_view old_text, std::string_view new_text,
                       std::chrono::milliseconds limit = kWordsLimit);

}  // namespace uvo::diff
