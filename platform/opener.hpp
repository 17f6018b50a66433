#pragma once
// Starting the desktop's opener, `xdg-open <argument>`: argv (never a shell string), the program
// found along the absolute entries of the PATH it is given (the editor's tool PATH), in a
// process group of its own that outlives the editor, since it may turn into the browser or the
// file manager. The one place that runs it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/io_error.hpp"

namespace uvo {

// Starts `xdg-open argument` with `path_value` as its PATH; the error of starting it (ENOENT when
// no opener is found).
std::expected<pid_t, IoError> start_opener(const std::string& argument,
                                           const std::string& path_value);

// Waits up to `limit` for a started opener: its exit code (128 + the signal when a signal ended
// it), nothing when it still runs (it is then reaped in the background), the error when it cannot
// be waited for.
std::expected<std::optional<int>, IoError> wait_opener(pid_t pid, std::chrono::milliseconds limit);

// Leaves a started opener to end by itself, reaped in the background.
void reap_opener_later(pid_t pid);

}  // namespace uvo
