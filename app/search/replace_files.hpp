#pragma once
// Rewriting files on disk for replace in files: each file read and classified as the editor
// reads texts, changed, encoded as it was read and written through the safe whole-file write.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/line_matcher.hpp"

namespace uvo {

inline constexpr uint64_t kReplaceMaxFileBytes = 33'554'432;
inline constexpr uint64_t kReplaceMaxLineBytes = 50'000;

struct ReplaceSkip {
  std::string path;  // exactly as given
  std::string reason;
};

struct ReplaceSummary {
  uint64_t files = 0;
  uint64_t replacements = 0;
  std::vector<ReplaceSkip> skipped;
};

// Fails only for a pattern that cannot be compiled (the engine's description); problems with
// one file land in `skipped` and the others go on.
// `after_read`, when set, is called with each path once it has been read (tests change files
// there to see a write refused).
std::expected<ReplaceSummary, std::string> replace_in_files(
    const std::vector<std::string>& paths, const FindPattern& pattern, std::string_view replacement,
    const std::function<void(const std::string&)>& after_read = {});

}  // namespace uvo
