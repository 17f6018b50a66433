#pragma once
// rename_apply: writes accepted edits into files that are not open in the editor, each in its
// own encoding, local files behind a change check and with a history copy, server files over
// SFTP. A file that cannot be done is listed with its reason; the others go on.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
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

// The local history copy of each file: `store` keeps the text before the edits (its failure does
// not stop the file) and is never called from two threads at once; `commit`, when given, makes
// the copies stored so far durable and runs before any file whose copy was stored is rewritten.
struct HistorySave {
  using Store = std::function<void(const std::string& path, const std::string& text)>;
  Store store;
  std::function<void()> commit;
  HistorySave() = default;
  HistorySave(std::nullptr_t) {}
  HistorySave(Store s, std::function<void()> c = {}) : store(std::move(s)), commit(std::move(c)) {}
  template <class F>
    requires std::is_invocable_v<F, const std::string&, const std::string&>
  HistorySave(F f) : store(std::move(f)) {}
  explicit operator bool() const { return static_cast<bool>(store); }
};

// `after_read` is called once a server file has been read, before it is checked and written;
// tests change the file there to show that a file changed meanwhile is left alone.
using AfterRead = std::function<void(const std::string& remote_path)>;

// Local files are read, edited and written on several threads, a batch at a time (each file's
// history copy made durable before it is replaced); server files one after another.
ApplyResult rename_apply_files(Ssh& ssh, const std::vector<FileEdits>& files,
                               const HistorySave& history, const AfterRead& after_read = {});

// The command's road: with `days`, each local file's text before the edits goes to the local
// history in `history_folder`, the copies of a batch flushed to the disk together.
ApplyResult rename_apply_with_history(Ssh& ssh, const std::vector<FileEdits>& files,
                                      const std::optional<std::filesystem::path>& history_folder,
                                      std::optional<uint32_t> days);

Json apply_result_json(const ApplyResult& result);

}  // namespace uvo::rename
