#pragma once
// Find and replace in files, and the per-window file index behind "go to file".

namespace uvo {

class CommandTable;

void bind_search_commands(CommandTable& table);

}  // namespace uvo
