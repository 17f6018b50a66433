/*
 * Sorts a libssh error text into a connect or protocol SshError by looking at its wording, since
 * the text is all it is given.
 */
#include "core/ssh/error_conversion.hpp"

#include <string>

namespace uvo {
namespace {

// Only ASCII letters change, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

SshError ssh_error_from_library_text(std::string_view text) {
  // libssh writes a failed socket call as "Socket error: " and the system's text.
  constexpr std::string_view kSocket = "Socket error: ";
  // "Socket error: Connection refused" becomes a connect error with the text "Connection refused".
  if (text.starts_with(kSocket)) return SshError::connect(std::string(text.substr(kSocket.size())));
  std::string l = lower(text);
  if (l.find("timeout") != std::string::npos || l.find("timed out") != std::string::npos)
    return SshError::connect(std::string(text));
  if (text.empty()) return SshError::protocol("the connection was closed");
  return SshError::protocol(std::string(text));
}

SshError ssh_error_from_transport(ssh_session session) {
  // Without a session the text is empty, which reads as a closed connection.
  return ssh_error_from_library_text(session ? ssh_get_error(session) : "");
}

}  // namespace uvo
