#pragma once

namespace uvo {

class CommandTable;

// ssh_connect, ssh_disconnect, ssh_live, ssh_answer, ssh_has_secret, ssh_keyring,
// ssh_forget_secrets, ssh_forget_host_key, ssh_key_places.
void bind_ssh_commands(CommandTable& table);

}  // namespace uvo
