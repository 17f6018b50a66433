#pragma once
// The hot-exit folder: the list of secondary windows, each window's session file, and the
// unsaved buffers and undo histories of its tabs, so that nothing typed is lost when the editor
// closes or crashes. Every function takes the hot-exit folder, absent until set-up sets it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"
#include "core/json/read.hpp"

namespace uvo::hot_exit {

namespace fs = std::filesystem;
using Folder = std::optional<fs::path>;

// Writes a file of the hot-exit folder through "<stem>.tmp" beside it, flushed and renamed.
std::expected<void, IoError> write_hot_exit_file(const fs::path& path, std::string_view bytes);
// "windows.json" -> "windows.tmp", ".json" -> ".json.tmp", "journal" -> "journal.tmp".
fs::path hot_exit_temp_path(const fs::path& path);

// Compact JSON with object members in ascending byte order of their keys.
std::string sorted_compact(const nlohmann::json& value);

// The window list.
Result<Json> read_windows(const Folder& folder);
Result<void> write_windows(const Folder& folder, const nlohmann::json& list);

// Window sessions. `window` absent, empty or "main" is the main window. A session holds the
// window's layout and tab records, never text: its file is at most this large, written or read.
inline constexpr size_t kMaxSessionBytes = size_t{16} << 20;
Result<fs::path> session_file_path(const Folder& folder, const std::optional<std::string>& window);
Result<Json> read_session(const Folder& folder, const std::optional<std::string>& window);
Result<void> write_session(const Folder& folder, const std::optional<std::string>& window,
                           const nlohmann::json& session, std::mutex& write_lock);
void collect_buffer_ids(const Json& value, std::vector<std::string>& out);
// Removes buffer folders named by no session; answers how many were removed.
Result<uint64_t> keep_only_buffers(const Folder& folder, const std::vector<std::string>& ids,
                                   const std::optional<std::string>& window);

// Unsaved buffers and undo histories; both live in buffers/<id>/.
Result<fs::path> buffer_folder(const Folder& folder, std::string_view id);
std::optional<uint64_t> latest_snapshot_number(const fs::path& buffer);
fs::path snapshot_path(const fs::path& buffer, uint64_t n);
fs::path journal_path(const fs::path& buffer, uint64_t n);

struct BufferContent {
  std::string snapshot;
  std::vector<std::string> journal;
};

Result<void> write_snapshot(const Folder& folder, std::string_view id, std::string_view text);
Result<void> append_entries(const Folder& folder, std::string_view id,
                            const std::vector<std::string>& entries);
Result<std::optional<BufferContent>> read_buffer(const Folder& folder, std::string_view id);
Result<void> remove_buffer(const Folder& folder, std::string_view id);

Result<void> write_undo_history(const Folder& folder, std::string_view id, std::string_view text);
Result<std::optional<std::string>> read_undo_history(const Folder& folder, std::string_view id);

}  // namespace uvo::hot_exit
