/*
 * Turns an SshError into a sentence and into a command failure. ssh_error_key takes its message
 * from ssh_error_text, then switches on the same kind for the code and detail, so a new kind needs
 * a case in both switches.
 */
#include "core/ssh/ssh_error.hpp"

namespace uvo {

std::string ssh_error_text(const SshError& e) {
  using K = SshError::Kind;
  switch (e.kind) {
    case K::Connect: return "could not connect: " + e.text;
    case K::HostKeyChanged: return "the server key changed: " + e.text + " " + e.fingerprint;
    case K::HostKeyRejected: return "the server key was not accepted";
    case K::Auth: return "authentication failed";
    case K::Cancelled: return "cancelled";
    case K::Key: return "key: " + e.text;
    case K::Protocol: return "ssh: " + e.text;
    case K::Sftp: return "sftp: " + e.text;
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return {};
}

CommandError ssh_error_key(SshError e) {
  using K = SshError::Kind;
  // Must come before the switch: its cases move e.text out, and the message still needs that text.
  std::string message = ssh_error_text(e);
  switch (e.kind) {
    case K::Connect: return command_error("ssh.connect", message, std::move(e.text));
    case K::HostKeyChanged:
      return command_error("ssh.hostKeyChanged", message, e.text + " " + e.fingerprint);
    case K::HostKeyRejected: return command_error("ssh.hostKeyRejected", message);
    case K::Auth: return command_error("ssh.auth", message);
    case K::Cancelled: return command_error("ssh.cancelled", message);
    case K::Key: return command_error("ssh.key", message, std::move(e.text));
    case K::Protocol: return command_error("ssh.protocol", message, std::move(e.text));
    case K::Sftp: return command_error("ssh.sftp", message, std::move(e.text));
  }
  return command_error("ssh.protocol", message);
}

}  // namespace uvo
