/*
 * Runs an SSH server inside the test process that checks logins against a script. One thread
 * accepts connections and gives each its own thread, where the key exchange is followed by a loop
 * that answers one message at a time. Login attempts and sent rounds are counted in atomics that
 * the test reads meanwhile. The destructor has to end the accepting thread before the session
 * threads, since the former adds to the lists that the latter are joined from.
 */
#include "tests/support/ssh_script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>

// The message-based server interface is the simple one for a scripted server; libssh marks it
// deprecated in favour of callbacks.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "tests/support/sshd.hpp"

namespace uvo::testing_support {

ScriptedSshServer::ScriptedSshServer(ServerScript script) : script_(std::move(script)) {
  make_key_pair(dir_ / "host", "ed25519");
  ssh_bind b = ssh_bind_new();
  bind_ = b;
  unsigned int port = free_port();
  port_ = uint16_t(port);
  std::string key = (dir_ / "host").string();
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &port);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
  if (ssh_bind_listen(b) != SSH_OK) throw std::runtime_error(ssh_get_error(b));
  acceptor_ = std::thread([this, b] {
    while (!stop_.load()) {
      // The wait is cut into slices of 50 ms so that the loop sees `stop_` soon even when nobody
      // connects.
      pollfd p{ssh_bind_get_fd(b), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssh_session s = ssh_new();
      if (ssh_bind_accept(b, s) != SSH_OK) {
        ssh_free(s);
        continue;
      }
      // The descriptor is noted before the thread starts, so the destructor can break off a
      // session that is still in its key exchange.
      std::lock_guard lock(mutex_);
      session_fds_.push_back(ssh_get_fd(s));
      threads_.emplace_back([this, s] { serve(s); });
    }
  });
}

// Once the acceptor is joined, no session can be added. The shutdown then ends reads that wait for
// a silent client, without which the joins could block for good. The bind object goes last, when
// no thread uses it.
ScriptedSshServer::~ScriptedSshServer() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : session_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::string ScriptedSshServer::host_public_key() const {
  std::istringstream in(dir_.read("host.pub"));
  std::string type, data;
  in >> type >> data;
  // Leaves out the key's comment: "ssh-ed25519 AAAA test key" becomes "ssh-ed25519 AAAA".
  return type + " " + data;
}

void ScriptedSshServer::serve(void* raw) {
  ssh_session s = static_cast<ssh_session>(raw);
  if (ssh_handle_key_exchange(s) != SSH_OK) {
    ssh_free(s);
    return;
  }
  int methods = (script_.password ? SSH_AUTH_METHOD_PASSWORD : 0) |
                (script_.keyboard ? SSH_AUTH_METHOD_INTERACTIVE : 0);
  // A script with neither method still has to name one to the client. Public key is named, and
  // such requests end in the default branch below, which refuses them.
  if (methods == 0) methods = SSH_AUTH_METHOD_PUBLICKEY;
  ssh_set_auth_methods(s, methods);
  size_t round = 0;
  auto send_round = [&](ssh_message msg) {
    const KeyboardRound& r = script_.rounds[round];
    std::vector<const char*> texts;
    std::vector<char> echo;
    for (const auto& [t, e] : r.prompts) {
      texts.push_back(t.c_str());
      echo.push_back(e ? 1 : 0);
    }
    ++rounds_sent_;
    ssh_message_auth_interactive_request(msg, r.name.c_str(), r.instruction.c_str(),
                                         unsigned(texts.size()), texts.data(), echo.data());
  };
  auto refuse = [&](ssh_message msg) {
    ssh_message_auth_set_methods(msg, methods);
    ssh_message_reply_default(msg);
  };
  while (ssh_message msg = ssh_message_get(s)) {
    if (ssh_message_type(msg) == SSH_REQUEST_AUTH) {
      switch (ssh_message_subtype(msg)) {
        case SSH_AUTH_METHOD_NONE:
          if (script_.accept_none) ssh_message_auth_reply_success(msg, 0);
          else refuse(msg);
          break;
        case SSH_AUTH_METHOD_PASSWORD:
          ++password_attempts_;
          if (script_.password && script_.good_password == ssh_message_auth_password(msg))
            ssh_message_auth_reply_success(msg, 0);
          else refuse(msg);
          break;
        case SSH_AUTH_METHOD_INTERACTIVE:
          if (!script_.keyboard || script_.rounds.empty()) {
            refuse(msg);
          } else if (!ssh_message_auth_kbdint_is_response(msg)) {
            // A request that carries no answers begins a new login, so the rounds start over from
            // the first.
            round = 0;
            send_round(msg);
          } else {
            const KeyboardRound& r = script_.rounds[round];
            // A round without expected answers takes any (a server that asks again).
            bool right = r.expected.empty() || int(r.expected.size()) == ssh_userauth_kbdint_getnanswers(s);
            // The count is compared first: a round that expects two answers and gets one is
            // refused without looking at any of them.
            for (size_t i = 0; right && i < r.expected.size(); ++i)
              right = r.expected[i] == ssh_userauth_kbdint_getanswer(s, unsigned(i));
            if (!right) {
              refuse(msg);
            } else if (++round < script_.rounds.size()) {
              send_round(msg);
            } else {
              ssh_message_auth_reply_success(msg, 0);
            }
          }
          break;
        default:
          refuse(msg);
      }
    } else {
      // Whatever is no login request, such as opening a channel, gets libssh's default reply,
      // which is a refusal.
      ssh_message_reply_default(msg);
    }
    ssh_message_free(msg);
  }
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace uvo::testing_support
