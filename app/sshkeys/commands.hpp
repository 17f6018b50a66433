#pragma once
// The user's SSH keys (list, generate, install on and check against servers, export for PuTTY)
// and the connection profiles imported from OpenSSH's configuration and from Bitvise.

namespace uvo {
class CommandTable;
void bind_sshkeys_commands(CommandTable& table);
}  // namespace uvo
