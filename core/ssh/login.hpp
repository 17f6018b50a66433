#pragma once
// The login methods of one connection, in their fixed order: "none", the SSH agent, the key
// file, the stored password, keyboard-interactive, password questions. Runs on the thread of the
// connection attempt, before the connection's session task exists.

#include <libssh/libssh.h>

#include "core/ssh/prompter.hpp"
#include "core/ssh/ssh_error.hpp"
#include "core/ssh/transport.hpp"

namespace uvo {

// libssh's last error on the session as an SshError: Connect for socket failures and time-outs,
// Protocol for everything else.
SshError transport_error(ssh_session s);

SshResult<LoginOutcome> login(ssh_session s, const ConnectRequest& request, SshPrompter& prompter);

// Most passphrases asked for one key file; most keyboard-interactive replies examined.
inline constexpr int kMaxPassphraseQuestions = 3;
inline constexpr int kMaxKeyboardReplies = 8;
inline constexpr int kMaxPasswordAttempts = 3;

}  // namespace uvo
