#pragma once
// The remote pairing commands (remote_start … remote_blob).

namespace uvo {

class CommandTable;
void bind_remote_commands(CommandTable& table);

}  // namespace uvo
