#pragma once
// The remote file commands on a live connection's SFTP session: the tree's ssh_list, ssh_stat,
// ssh_mkdir, ssh_create_file, ssh_rename, ssh_remove, ssh_chmod, ssh_chmod_tree; the text open
// and save of server files (ssh_text_open, ssh_text_save with the conflict stamp); and
// ssh_drag_prepare, the downloads behind a drag out of the window.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error/command_error.hpp"

namespace uvo {

class CommandTable;
struct Ssh;

void bind_ssh_file_commands(CommandTable& table);

// What the commands answer, for callers in-process (tests, benchmarks).
Result<std::string> ssh_text_open_reply(Ssh& state, const std::string& id, const std::string& path,
                                        std::optional<uint64_t> max_bytes, std::optional<uint64_t> max_line,
                                        const std::optional<std::string>& encoding);

}  // namespace uvo
