#pragma once
// The one way the application writes a whole file whose bytes it holds: never over a file that
// changed since the caller read it, never leaving the target half written, flushed to the disk
// (file and folder) before success is reported, through symbolic links to the file they name.
//
// Temporary, backup and copy files are siblings of the target named
//   "." + file name + ".uvo-code-" + tag + "-" + 8 hex digits     (tags: tmp, bak, copy, inplace)
// and leftovers of interrupted saves are removed at the next write of the same target.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "large/errors.hpp"
#include "large/fingerprint.hpp"
#include "platform/io_error.hpp"

namespace uvo {

enum class WritePolicy {
  Auto,     // through a temporary file, unless the target needs an in-place rewrite
  InPlace,  // rewrite an existing target in place behind a backup copy
};

// Writes `bytes` as the whole content of `path`. With `expected`, the target must still have that
// fingerprint (ChangedOnDisk / Deleted otherwise); without it the target must not exist (Exists).
// A new file is always created through a temporary file. An existing target keeps its mode (and
// its owner where the process may set it). Special files are refused. Returns the fingerprint
// of the file as written. `owner_only` makes the written file readable by its owner alone
// (0600) whatever mode it had, for files that hold secrets.
std::expected<Fingerprint, SaveError> write_file_safely(const std::filesystem::path& path,
                                                        std::string_view bytes,
                                                        const std::optional<Fingerprint>& expected,
                                                        WritePolicy policy = WritePolicy::Auto,
                                                        bool owner_only = false);

// A fresh sibling name for `path` with `tag`; "the path has no file name" when it has none.
std::expected<std::filesystem::path, IoError> temp_sibling(const std::filesystem::path& path,
                                                           std::string_view tag);

// Existing siblings of `path` with `tag` (empty when the folder cannot be listed).
std::vector<std::filesystem::path> list_siblings(const std::filesystem::path& path,
                                                 std::string_view tag);

// Removes leftover "tmp" and "bak" siblings, and "copy" ones unless an "inplace" marker exists;
// skips every path registered as in use. Does nothing when `path` does not exist. Never fails.
void remove_stale_siblings(const std::filesystem::path& path);

// Nothing when the file still has the fingerprint `expected`; Deleted when it is gone,
// ChangedOnDisk when it differs, or the I/O error of fingerprinting it.
std::expected<void, SaveError> file_unchanged(const std::filesystem::path& path,
                                              const Fingerprint& expected);

// True when replacing the file would cut other hard links, or its file system (9P) cannot
// take a replacement.
bool needs_in_place(const std::filesystem::path& path);

// The name of the file system holding `path` ("ext4", "tmpfs", "9p", ...), absent when unknown.
std::optional<std::string> volume_file_system(const std::filesystem::path& path);

// Owns a temporary file it created: an armed guard deletes the file when it goes.
class TempGuard {
 public:
  TempGuard() = default;
  explicit TempGuard(std::filesystem::path path) : path_(std::move(path)), armed_(true) {}
  ~TempGuard();
  TempGuard(TempGuard&& other) noexcept;
  TempGuard& operator=(TempGuard&& other) noexcept;
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  void disarm() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = false;
};

// Puts the finished file `replacement` (owned by `guard`) in the place of `target` in one step
// (rename), after giving it the target's owner and its mode (or `owner_only`'s 0600). With
// `keep_backup`, the old file stays reachable under a "bak" sibling (a hard link made before the
// rename) whose path is handed over. Failures: InUse when the target is busy, Io for the rest;
// the guard then stays armed.
std::expected<void, SaveError> replace_with_backup(
    const std::filesystem::path& target, const std::filesystem::path& replacement, TempGuard& guard,
    const std::function<void(std::filesystem::path)>& keep_backup = nullptr,
    bool owner_only = false);

// Sibling files that an open large document still reads: the clean-up leaves them alone.
void register_sibling_in_use(const std::filesystem::path& path);
void release_sibling_in_use(const std::filesystem::path& path);
bool sibling_in_use(const std::filesystem::path& path);

// Flushes the folder holding `path` so that a rename or creation in it survives a crash.
std::expected<void, IoError> sync_parent_folder(const std::filesystem::path& path);

}  // namespace uvo
