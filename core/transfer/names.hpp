#pragma once
// Names and walks the copiers share: the local name a server file gets here, the numbered
// names the "rename" policy tries, the name of a source, and the walk of a local folder that an
// upload expands.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ssh/ssh_error.hpp"

namespace uvo::transfer {

// Control characters and < > : " / \ | ? * become "_", trailing spaces and full stops go, an
// empty result is "_", and a reserved device stem (CON, PRN, AUX, NUL, COM0-9, LPT0-9) gets a
// leading "_".
std::string local_safe_name(std::string_view name);

// "report (2).pdf", "README (3)", ".env (2)".
std::string conflict_free_name(std::string_view name, uint64_t n);

// A server path's last component once trailing "/" are gone (the whole text without a "/").
std::string remote_source_name(std::string_view path);

// A local source made plain: trailing separators dropped, a last "." or ".." resolved to the
// folder it names. A bare root is refused: its name would be the whole path.
SshResult<std::string> normalise_upload_source(std::string_view path);

// A server source made plain: trailing "/" dropped, a last "." or ".." resolved by the text
// alone. A bare root, or a path that climbs above its start, is refused.
SshResult<std::string> normalise_remote_source(std::string_view path);

// The last component of a local path, its bytes as they are; the whole path when it has none.
std::string local_source_name(std::string_view path);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// "<text>: <OS message> (os error N)"
std::string os_failure(std::string_view what, int err);

struct LocalFileJob {
  std::filesystem::path local;
  std::string remote;
  uint64_t size = 0;
};

struct UploadPlan {
  std::vector<std::string> folders;  // parents before their children
  std::vector<LocalFileJob> files;
  // Entries that are neither files nor folders, as UTF-8 text.
  std::vector<std::string> left_out;
};

// Appends the folders and regular files below `local` (sorted by name bytes, depth first) to the
// plan. Links to folders and broken links are left out silently; FIFOs, sockets and devices are
// left out into `left_out`. Fails only when a folder cannot be listed.
SshResult<void> walk_local_tree(const std::filesystem::path& local, const std::string& remote, UploadPlan& plan);

}  // namespace uvo::transfer
