#pragma once
// Opening and logging in one SSH connection, whatever it is for (a target, a jump host, the
// key-only login test): the client configuration, reaching the server (TCP with a 20-second
// limit, or a channel through the jump host), the handshake (bounded by the same 20 seconds; the
// user's host-key decision is not), the host-key check and the login methods in their fixed order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ssh/connection.hpp"
#include "core/ssh/host_key.hpp"
#include "core/ssh/known_hosts.hpp"
#include "core/ssh/prompter.hpp"
#include "core/ssh/ssh_error.hpp"

namespace uvo {

// One authenticated connection. `jump` comes first so that it is released last.
struct ClientSession {
  std::shared_ptr<ClientSession> jump;
  std::shared_ptr<SshConnection> handle;
  std::optional<HostKeyInfo> host_key;
  std::shared_ptr<std::atomic<bool>> alive;
};

// The flag is set and the session task still takes requests.
bool is_alive(const ClientSession& client);

// Sends the disconnect; a connection that already ended is left alone.
void ssh_close_session(SshConnection& handle);

struct ConnectRequest {
  std::string host;
  std::string user;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase;
  std::optional<std::string> password;
  bool use_agent = false;
  bool key_only = false;
  std::optional<std::chrono::milliseconds> keepalive;
  uint16_t port = 22;
  // Bounds reaching the server and the handshake (banner and key exchange); never the user's
  // answers. Shorter only in tests.
  std::chrono::milliseconds reach_limit = std::chrono::seconds(20);
};

struct LoginOutcome {
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
  bool agent = false;
};

struct OpenedTransport {
  std::shared_ptr<ClientSession> client;
  LoginOutcome outcome;
};

SshResult<OpenedTransport> open_ssh_transport(const std::shared_ptr<SshPrompter>& prompter,
                                              std::shared_ptr<ClientSession> jump,
                                              const ConnectRequest& request,
                                              const KnownHostsFiles& known_hosts);

// The processor has AES and carry-less multiply instructions (what AES-GCM runs fast on).
bool processor_has_aes();
// The session ciphers offered, in preference order, as libssh's option takes them: AES-GCM first
// on a processor with `hardware_aes`, ChaCha20-Poly1305 first otherwise.
std::string session_cipher_order(bool hardware_aes);

// The host-key algorithms offered: those of the keys recorded for the host first.
std::vector<std::string> host_key_algorithm_order(const std::vector<std::string>& recorded_blobs);

// The host-key check of a presented key (its blob) against the recorded keys; asks the user when
// the host is unknown and remembers the key in the program's file when told to.
SshResult<void> check_server_key(const std::string& host, uint16_t port, const std::string& blob,
                                 const KnownHostsFiles& files, SshPrompter& prompter);

}  // namespace uvo
