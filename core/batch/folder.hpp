#pragma once
// The batch folder on disk: where it is, its "scripts" and "logs" subfolders, safe file names,
// writing scripts and run logs, reading script headers, and which paths may be read back.
// Nothing written here leaves the folder: every folder a write goes through is resolved (links
// followed) and checked to lie inside the batch folder, and the file itself is never a link.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo::batch {

// What resolving needs of the machine: the home folder for "~" and the local data folder for
// the default place ("Batches" inside it). Either may be missing.
struct BatchPlaces {
  std::optional<std::filesystem::path> home;
  std::expected<std::filesystem::path, IoError> data = std::unexpected(IoError::with_text("no data folder"));
};

// True when `custom` is absent or blank (the default folder is used).
bool is_default_folder(const std::optional<std::string>& custom);

// The batch folder (not a subfolder); creates "scripts" and "logs" every time.
Result<std::filesystem::path> resolve_batch_folder(const std::optional<std::string>& custom,
                                                   const BatchPlaces& places);

// A safe file-name part: letters, digits (any script), space ( ) - . _ kept, the rest "-";
// trimmed of spaces, "-" and "."; "lote" when empty; at most 80 characters.
std::string clean_batch_name(std::string_view text);

Result<std::filesystem::path> save_batch_script(const std::filesystem::path& folder, std::string_view rel,
                                                std::string_view content, bool overwrite);

// A new file every time: an existing log (or a link of that name) is never written over.
Result<std::filesystem::path> write_batch_log(const std::filesystem::path& folder, std::string_view script,
                                              std::string_view place, std::string_view stamp,
                                              std::string_view content);

Result<std::filesystem::path> append_batch_log(const std::filesystem::path& folder, std::string_view script,
                                               std::string_view name, std::string_view content);

// The value of the first leading comment line that names one of the keys, or nothing.
std::optional<std::string> read_header_value(std::string_view text, std::initializer_list<std::string_view> keys);

// The lexical rule: the path begins with the folder, component by component, with no "..".
bool batch_path_allowed(const std::filesystem::path& folder, const std::filesystem::path& path);

// The lexical rule, then the same with links resolved; the file's text (invalid UTF-8 as U+FFFD).
Result<std::string> read_batch_file(const std::filesystem::path& folder, const std::filesystem::path& path);

struct ScriptEntry {
  std::string path;
  std::string rel;
  std::string name;
  std::string description;
  uint64_t lines = 0;
  uint64_t modified = 0;
};

struct LogEntry {
  std::string path;
  std::string script;
  std::string place;
  std::string stamp;
  std::string summary;
  uint64_t modified = 0;
  uint64_t size = 0;
};

// The scripts down to six levels below scripts/, ordered by lower-cased rel.
std::vector<ScriptEntry> list_batch_scripts(const std::filesystem::path& folder);

// The logs of every script folder under logs/, the most recent first, at most `limit`.
Result<std::vector<LogEntry>> list_batch_logs(const std::filesystem::path& folder, uint64_t limit);

// Command lines of a script: not blank, not starting with "#".
uint64_t count_command_lines(std::string_view text);

}  // namespace uvo::batch
