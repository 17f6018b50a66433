#pragma once
// A small SSH server of the tests (libssh's server side) for the logins OpenSSH's sshd cannot
// check without PAM or root: passwords and keyboard-interactive rounds, answered from a script.
// It takes logins only; channels are refused.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace uvo::testing_support {

struct KeyboardRound {
  std::string name;
  std::string instruction;
  std::vector<std::pair<std::string, bool>> prompts;  // text, echo
  std::vector<std::string> expected;                  // the answers that pass; none: any
};

struct ServerScript {
  bool accept_none = false;
  bool password = false;
  std::string good_password;
  bool keyboard = false;
  std::vector<KeyboardRound> rounds;  // all answered as expected: logged in
};

class ScriptedSshServer {
 public:
  explicit ScriptedSshServer(ServerScript script);
  ~ScriptedSshServer();

  uint16_t port() const { return port_; }
  std::string host_public_key() const;
  int password_attempts() const { return password_attempts_.load(); }
  int rounds_sent() const { return rounds_sent_.load(); }

 private:
  void serve(void* session);
  ServerScript script_;
  TempDir dir_;
  void* bind_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> password_attempts_{0};
  std::atomic<int> rounds_sent_{0};
  std::mutex mutex_;
  std::vector<int> session_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace uvo::testing_support
