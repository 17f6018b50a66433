#pragma once
// The window-state file ".window-state.json" in the application's data folder: for each window
// label its size, position, maximized, decorations and full-screen state (never its visibility).
// Windows restore their entry when they are created; the page asks for saving.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/error/command_error.hpp"

namespace uvo {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 0, height = 0;  // the size when neither maximized nor full screen
  std::optional<int> x, y;    // absent: the window manager places the window
  bool maximized = false;
  bool decorations = false;
  bool fullscreen = false;
};

using WindowStates = std::map<std::string, WindowState>;

// The saved states; a missing, unreadable or damaged file, or a damaged entry, reads as none
// (a window then opens with its configured size).
WindowStates read_window_states(const std::filesystem::path& file);

// Replaces the entries of `states` in the file, keeping those of other windows; the file is
// written whole to a temporary file and renamed into place, so a failure leaves the old one.
Result<void> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace uvo
