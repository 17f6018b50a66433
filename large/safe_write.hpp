#pragma once
// The one way the application writes a whole file whose bytes it holds: never over a file that
// changed since the caller read it, never leaving the target half written, flushed to the disk
// (file and folder) before success is reported, through symbolic links to the file they name.
//
// Temporary, backup and copy files are siblings of the target named
//   "." + file name + ".uvo-code-" + tag + "-" + 8 hex digits  (tags: tmp, bak, prev, copy, inplace)
// Leftovers of interrupted saves are removed at the next write of the same target (and stale
// temporary files at the next write into the same folder). A rewrite in place keeps the old
// content in a "prev" sibling until the new content is whole and flushed; an interrupted one is
// undone from it at the next open or write, never removed while it may be the only whole copy.

#include <chrono>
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

// The tag of the backup a rewrite in place keeps until its new content is on the disk.
inline constexpr std::string_view kPreviousTag = "prev";
// A rewrite in place writes its target within this time of making its backup; a target
// modified later was changed since by someone else and is never undone from that backup.
inline constexpr std::chrono::seconds kInterruptedRewriteWindow{60};
// Temporary files of other targets younger than this may belong to a save still running.
inline constexpr std::chrono::seconds kStaleTemporaryAge{120};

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

// Undoes a rewrite in place that did not finish. Looks beside the real file (a link is followed
// first) for "prev" siblings that this program can have made: regular files, not links, with one
// name, owned by this user, on the file's device; others are left alone. When the newest holds
// other bytes and the file is in the state a cut-short rewrite leaves (modified from just before
// the backup was made to `kInterruptedRewriteWindow` after, never shorter than it), its bytes are
// written back over the file (with the original's times). Our backups go once the file is
// whole. Never fails; a failed restore keeps them.
void recover_interrupted_write(const std::filesystem::path& path);

// The file a write of `path` goes to: the one a symbolic link leads to, else `path` itself.
std::expected<std::filesystem::path, IoError> resolve_written_file(
    const std::filesystem::path& path);

// Removes the temporary files ("tmp" siblings of any file) in `folder` last written at least
// `older_than` ago, skipping those registered as in use. Never fails.
void remove_stale_temporaries(const std::filesystem::path& folder,
                              std::chrono::seconds older_than);
// The same for the entries `names` of `folder` that a listing found already. Only our own are
// taken (this user's, of the temporary form), and none that a save of this process or of
// another running instance holds (its guard keeps the file locked while it lives).
void remove_abandoned_temporaries(const std::filesystem::path& folder,
                                  const std::vector<std::string>& names,
                                  std::chrono::seconds older_than);
// The age from which a temporary file that no save holds counts as left behind; younger ones
// may be a save's that has made its file and not yet locked it.
inline constexpr std::chrono::seconds kAbandonedTemporaryAge{60};

// What an open or a write does first: `recover_interrupted_write`, then removes the file's own
// unused "tmp" siblings and the stale temporary files of its folder.
void tidy_interrupted_saves(const std::filesystem::path& path);

// Whether a file name has the form of a temporary sibling ("." name ".uvo-code-tmp-" 8 hex).
bool is_temporary_name(std::string_view name);

// Nothing when the file still has the fingerprint `expected`; Deleted when it is gone,
// ChangedOnDisk when it differs, or the I/O error of fingerprinting it.
std::expected<void, SaveError> file_unchanged(const std::filesystem::path& path,
                                              const Fingerprint& expected);

// True when replacing the file would cut other hard links, or its file system (9P) cannot
// take a replacement.
bool needs_in_place(const std::filesystem::path& path);

// The name of the file system holding `path` ("ext4", "tmpfs", "9p", ...), absent when unknown.
std::optional<std::string> volume_file_system(const std::filesystem::path& path);

// Owns a temporary file it created: an armed guard deletes the file when it goes, and keeps it
// registered as in use meanwhile, and locked (flock) for other instances, so that no clean-up
// takes it from a running save.
class TempGuard {
 public:
  TempGuard() = default;
  explicit TempGuard(std::filesystem::path path);
  ~TempGuard();
  TempGuard(TempGuard&& other) noexcept;
  TempGuard& operator=(TempGuard&& other) noexcept;
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  void disarm();

 private:
  void drop();

  std::filesystem::path path_;
  bool armed_ = false;
  int lock_fd_ = -1;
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
