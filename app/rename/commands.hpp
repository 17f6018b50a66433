#pragma once

namespace uvo {

class CommandTable;

// rename_find, rename_apply.
void bind_rename_commands(CommandTable& table);

}  // namespace uvo
