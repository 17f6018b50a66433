#pragma once
// The one atomic writer for the application's own files: the bytes go to a temporary file
// beside the target, are flushed, and the temporary file is renamed over the target; the folder
// is synced so the rename itself survives a crash. A reader sees the old or the new file, never
// a part. (User documents go through the safe whole-file write, which also keeps modes and links.)

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/io_error.hpp"

namespace uvo {

// Creates missing parent folders durably (0700). The file is created 0600. On failure the target keeps
// its previous content and the temporary file may stay behind.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   const std::filesystem::path& temp);

// fsync of a folder, so that entries created or renamed in it are on disk.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// Creates `folder` and its missing parents (0700); each folder made is flushed into its parent,
// so that it is still there after a crash.
std::expected<void, IoError> create_folders_durably(const std::filesystem::path& folder);

}  // namespace uvo
