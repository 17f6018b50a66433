#pragma once
// The SSH library's failure as the program's SshError, the same wherever it happens: a socket
// failure reads as the operating system's text under "could not connect", the library's
// time-outs as "could not connect" with its text, everything else as a protocol failure.

#include <string_view>

#include <libssh/libssh.h>

#include "core/ssh/ssh_error.hpp"

namespace uvo {

SshError ssh_error_from_library_text(std::string_view text);
SshError ssh_error_from_transport(ssh_session session);

}  // namespace uvo
