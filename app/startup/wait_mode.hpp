#pragma once
// Wait mode: `uvo-rudi --wait FILE` blocks its caller (git, a shell's $EDITOR) until the user has
// closed what it opened. The waiting process writes a marker in the temporary folder, starts the
// editor with "--wait-token <marker>" and polls until the marker is gone; the editor removes the
// marker with `wait_done` once the tabs of that start are closed.

#include <filesystem>
#include <string>
#include <vector>

namespace uvo {

inline constexpr const char* kWaitMarkerPrefix = "uvo-code-wait-";

// True when an argument after the program's own is exactly "--wait" or "-w".
bool wants_wait_mode(const std::vector<std::string>& args);

// Ends the process (0 when released, 1 when the editor could not be started or failed), or
// returns when no marker could be written or the program's own path is unknown: the start then
// goes on as the editor.
void run_wait_mode(const std::vector<std::string>& args);

// The editor's arguments for the waiting process's child: the arguments without the program,
// "--wait" and "-w", then "--wait-token" and the marker.
std::vector<std::string> wait_child_args(const std::vector<std::string>& args,
                                         const std::string& marker);

// Removes the marker named by `token` if it lies directly in `temp_folder` and its name begins
// with the marker prefix; anything else is left alone. Never fails.
void release_wait_marker(const std::string& token, const std::filesystem::path& temp_folder);

// The process's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_folder();

}  // namespace uvo
