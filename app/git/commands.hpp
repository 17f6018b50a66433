#pragma once

namespace uvo {

class CommandTable;

// git_run, git_status, git_head_text, git_repositories.
void bind_git_commands(CommandTable& table);

}  // namespace uvo
