#pragma once
// The downloads behind a drag of server files out of the window: every dragged file and folder
// copied into a fresh call folder of this user's drag folder, at most 200 MiB a call.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error/command_error.hpp"

namespace uvo {

struct Ssh;

// "uvo-code-drag-<uid>" in the temporary folder: made 0700, and refused when it is a link or
// belongs to someone else (the temporary folder is shared by every user of the machine).
Result<std::filesystem::path> drag_folder();

// Removes the call folders older than an hour; links are removed, never followed.
void clear_old_drag_folders(const std::filesystem::path& folder);

// The local path of each dragged item, in order.
Result<std::vector<std::string>> drag_prepare(Ssh& state, const std::string& id, const std::vector<std::string>& paths);

}  // namespace uvo
