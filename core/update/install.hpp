#pragma once
// Installing a verified update on Linux: an AppImage is replaced in place (a new file beside it,
// flushed, renamed over it, so the old one stays whole until the new one is); a copy installed
// by the package tool gets the package handed to that tool (pkexec apt-get install).

#include <filesystem>
#include <string>
#include <vector>

#include "core/update/update.hpp"

namespace uvo {

// AppImage when $APPIMAGE names a regular file; Deb when dpkg owns the executable; else None.
InstallKind detect_install_kind(const std::string& appimage_env, const std::filesystem::path& exe);

// The new AppImage put over the old one, executable; the old one stays on any failure.
Result<void> replace_appimage(const std::filesystem::path& appimage, std::string_view bytes);

// The argv that hands a downloaded package to the package tool.
std::vector<std::string> package_install_command(const std::filesystem::path& package);

// Verifies the bytes again, then installs them for the update's kind. With `restart` an
// AppImage is started again with `args`; the package tool restarts nothing. The caller ends the
// process after success.
Result<void> install_update(const Update& update, std::string_view bytes, const std::filesystem::path& appimage,
                            bool restart, const std::vector<std::string>& args);

}  // namespace uvo
