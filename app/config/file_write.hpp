#pragma once
// Whole-file writes of the configuration commands, through the application's one safe write: a
// crash never leaves a half-written file, and the target must still be as it was when the caller
// looked at it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error/command_error.hpp"
#include "large/fingerprint.hpp"

namespace uvo {

// What the caller saw of the target; absent when it cannot be looked at (missing or otherwise).
std::optional<Fingerprint> file_state(const std::filesystem::path& path);

// With `expected`, the target must still have that state ("save.originalChanged",
// "save.originalMissing"); without it the target must not exist ("save.exists"). An existing
// target keeps its mode; `owner_only` makes the file 0600 whatever it was, for secrets.
Result<void> write_config_file(const std::filesystem::path& path, std::string_view bytes,
                               const std::optional<Fingerprint>& expected,
                               bool owner_only = false);

}  // namespace uvo
