#pragma once
// Showing an item in the user's file manager: the freedesktop FileManager1 interface on the
// session bus (a folder opens itself, anything else opens its folder with the item selected),
// else `xdg-open` of the folder (found along `path_value`), started with argv and not waited for.

#include <expected>
#include <string>

#include "platform/io_error.hpp"

namespace uvo {

// Fails only when neither way can be started.
std::expected<void, IoError> reveal_in_file_manager(const std::string& path,
                                                   const std::string& path_value);

}  // namespace uvo
