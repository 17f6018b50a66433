#pragma once
// The questions a login may put to the user. The SSH layer calls these and waits for the answer
// without a time limit; an absent answer means the user declined, the question could not be
// delivered, or the attempt is unattended.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ssh/host_key.hpp"

namespace uvo {

enum class HostKeyDecision { Reject, Once, Remember };

struct KeyboardPrompt {
  std::string text;
  bool echo = false;
};

struct AnsweredSecret {
  std::string value;
  bool save = false;
};

class SshPrompter {
 public:
  virtual ~SshPrompter() = default;
  virtual HostKeyDecision ask_host_key(const std::string& host, uint16_t port,
                                       const HostKeyInfo& key) = 0;
  // No key path: the login password; a key path: that key's passphrase.
  virtual std::optional<std::string> ask_secret(const std::optional<std::string>& key_path,
                                                bool retry) = 0;
  virtual std::optional<std::vector<std::string>> ask_keyboard(
      const std::string& title, const std::string& instructions,
      const std::vector<KeyboardPrompt>& prompts) = 0;

  // The attempt's own test of whether it still goes on (the server has not closed the
  // connection); a question waiting while it fails is withdrawn and counts as declined. Set by
  // the connecting code, on its own thread, before it asks.
  void set_attempt_alive(std::function<bool()> alive) { attempt_alive_ = std::move(alive); }

 protected:
  std::function<bool()> attempt_alive_;
};

}  // namespace uvo
