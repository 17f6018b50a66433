#pragma once
// rename_apply: writes accepted edits into files that are not open in the editor, each in its
// own encoding, local files behind a change check and with a history copy, server files over
// SFTP. A file that cannot be done is listed with its reason; the others go on.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/rename/edits.hpp"

namespace uvo {
struct Ssh;
}

namespace uvo::rename {

struct FileEdits {
  std::string path;
  std::vector<Edit> edits;
  static std::expected<FileEdits, std::string> read(const Json& value);
};

struct SkippedFile {
  std::string path;
  std::string reason;
};

struct ApplyResult {
  uint64_t files = 0;
  uint64_t edits = 0;
  std::vector<SkippedFile> skipped;
};

inline constexpr uint64_t kApplyMaxBytes = 33'554'432;
inline constexpr uint64_t kApplyMaxLine = 50'000;

// `history` stores the text before the edits (its failure does not stop the file).
using HistorySave = std::function<void(const std::string& path, const std::string& text)>;

// `after_read` is called once a server file has been read, before it is checked and written;
// tests change the file there to show that a file changed meanwhile is left alone.
using AfterRead = std::function<void(const std::string& remote_path)>;

ApplyResult rename_apply_files(Ssh& ssh, const std::vector<FileEdits>& files,
                               const HistorySave& history, const AfterRead& after_read = {});

Json apply_result_json(const ApplyResult& result);

}  // namespace uvo::rename
