#pragma once
// A server's authorized_keys: whether it holds a key (type and data compared; options and
// comments ignored), and putting a key on it over the live session's SFTP session without ever
// losing the lines already there.

#include <string>
#include <string_view>

#include "core/sftp/sftp.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

// Whether a line of `content` (split at line feeds, read as UTF-8 with replacement) holds the
// key of `key_line`.
bool holds_key(std::string_view content, std::string_view key_line);

// `content`, a line feed when it is not empty and does not end in one, the trimmed key line
// and a line feed.
std::string with_key_appended(std::string_view content, std::string_view key_line);

// Makes ~/.ssh (0700) and appends the key to ~/.ssh/authorized_keys (0600) unless it is there;
// true when it was appended. Only "no such file" counts as a missing file: any other failure to
// look at or read it stops, so the file is never replaced by the key line alone.
SshResult<bool> install_authorized_key(sftp::Sftp& sftp, std::string_view key_line);

// Whether ~/.ssh/authorized_keys holds the key; a missing file holds none.
SshResult<bool> authorized_key_present(sftp::Sftp& sftp, std::string_view key_line);

}  // namespace uvo
