#pragma once
// SshError: every failure of the SSH layer (reaching the server, the host key, the login, a
// dismissed question, a key file, the protocol, SFTP). It becomes a command's failure only at
// the command's edge, through ssh_error_key, whose codes are the vocabulary of all SSH failures
// that reach the user.

#include <expected>
#include <string>

#include "core/error/command_error.hpp"

namespace uvo {

struct SshError {
  enum class Kind { Connect, HostKeyChanged, HostKeyRejected, Auth, Cancelled, Key, Protocol, Sftp };
  Kind kind;
  std::string text;         // Connect, Key, Protocol, Sftp; HostKeyChanged: the algorithm
  std::string fingerprint;  // HostKeyChanged only

  static SshError connect(std::string t) { return {Kind::Connect, std::move(t), {}}; }
  static SshError host_key_changed(std::string algorithm, std::string fp) {
    return {Kind::HostKeyChanged, std::move(algorithm), std::move(fp)};
  }
  static SshError host_key_rejected() { return {Kind::HostKeyRejected, {}, {}}; }
  static SshError auth() { return {Kind::Auth, {}, {}}; }
  static SshError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static SshError key(std::string t) { return {Kind::Key, std::move(t), {}}; }
  static SshError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}}; }
  static SshError sftp(std::string t) { return {Kind::Sftp, std::move(t), {}}; }
};

template <class T>
using SshResult = std::expected<T, SshError>;

// "could not connect: ...", "the server key changed: ssh-ed25519 SHA256:...", "authentication failed" ...
std::string ssh_error_text(const SshError& error);

// The command failure: code "ssh.connect" ... "ssh.sftp", the text as message, the carried text
// (or algorithm and fingerprint) as detail.
CommandError ssh_error_key(SshError error);

}  // namespace uvo
