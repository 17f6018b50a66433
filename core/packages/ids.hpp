#pragma once
// The names a package may give: its id (the name of its folder in the packages folder) and the
// relative paths of its files inside that folder.

#include <string>
#include <string_view>

#include "core/error/command_error.hpp"

namespace uvo {

// ASCII letters, digits, "-", "_" and "." only, not beginning with "."; and never "runtime" or
// "storage", the folders that the packages share. Fails with "packages.invalid".
Result<std::string> validate_package_id(std::string_view id);

// A plain relative path below a package folder: no backslash, no colon, no root, no ".."
// anywhere and no "." first. Fails with "packages.invalid".
Result<std::string> validate_package_path(std::string_view path);

}  // namespace uvo
