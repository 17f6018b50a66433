#pragma once

namespace uvo {

class CommandTable;

// compare_folders, compare_large, compare_cancel, diff_unified, diff_hunks, diff_words.
void bind_compare_commands(CommandTable& table);

}  // namespace uvo
