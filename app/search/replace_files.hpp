#pragma once
// Rewriting files on disk for replace in files: each file read and classified as the editor
// reads texts, changed, encoded as it was read and written through the safe whole-file write.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/search/line_matcher.hpp"

namespace uvo {

inline constexpr uint64_t kReplaceMaxFileBytes = 33'554'432;
inline constexpr uint64_t kReplaceMaxLineBytes = 50'000;

struct ReplaceSkip {
  std::string path;  // exactly as given
  std::string reason;
};

// An open document's unsaved text: replaced in place of its file, which is not touched.
struct OpenText {
  std::string path;
  std::string text;
  static std::expected<OpenText, std::string> read(const nlohmann::ordered_json& value);
};

// One replaced match of an open text, in UTF-16 code units as the editor counts.
struct TextChange {
  uint64_t from = 0;
  uint64_t to = 0;
  std::string insert;
};

struct OpenTextChanges {
  std::string path;  // exactly as given
  std::vector<TextChange> changes;
};

struct ReplaceSummary {
  uint64_t files = 0;
  uint64_t replacements = 0;
  std::vector<ReplaceSkip> skipped;
  std::vector<OpenTextChanges> open;  // the open texts with at least one match, in order
};

// Fails only for a pattern that cannot be compiled (the engine's description); problems with
// one file land in `skipped` and the others go on; so does a file or open text where the
// expression ran into its limit, which is left unchanged. The open texts are matched by the same
// expression as the files, so the editor applies exactly what the engine found.
// `after_read`, when set, is called with each path once it has been read (tests change files
// there to see a write refused).
std::expected<ReplaceSummary, std::string> replace_in_files(
    const std::vector<std::string>& paths, const FindPattern& pattern, std::string_view replacement,
    const std::vector<OpenText>& open = {},
    const std::function<void(const std::string&)>& after_read = {});

}  // namespace uvo
