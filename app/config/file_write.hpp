#pragma once
// Whole-file writes of the configuration commands: the bytes go to a temporary sibling, are
// flushed, and replace the target in one rename, so a crash never leaves a half-written file;
// the target must still be as it was when the caller looked at it. The shared safe write of
// the large-file engine replaces this on merge (one function to swap).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error/command_error.hpp"

namespace uvo {

// What the caller saw of the target: identity, size and last-write time.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// The target's state now; absent when it cannot be looked at (missing or otherwise).
std::optional<FileState> file_state(const std::filesystem::path& path);

// With `expected`, the target must still have that state ("save.originalChanged",
// "save.originalMissing"); without it the target must not exist ("save.exists"). `mode` is the
// new file's permission bits; absent keeps an existing target's mode (0644 for a new file).
Result<void> write_config_file(const std::filesystem::path& path, std::string_view bytes,
                               const std::optional<FileState>& expected,
                               std::optional<mode_t> mode = std::nullopt);

}  // namespace uvo
