#pragma once
// The program's SshPrompter: each question becomes an "ssh-prompt" event to the window that
// started the connection, and the answer comes back through `ssh_answer`. Unattended attempts
// get no answer at once. A question is withdrawn (answered as declined) when its attempt ends
// or its window closes; the window is told with "ssh-prompt-withdrawn" {"id"}.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/state/ssh.hpp"
#include "core/ssh/connection_record.hpp"
#include "core/ssh/prompter.hpp"
#include "shell/app.hpp"

namespace uvo {

class WindowPrompter : public SshPrompter {
 public:
  WindowPrompter(App& app, std::string window, const ConnSpec& spec,
                 std::shared_ptr<PromptRegistry> prompts, bool unattended);

  HostKeyDecision ask_host_key(const std::string& host, uint16_t port, const HostKeyInfo& key) override;
  std::optional<std::string> ask_secret(const std::optional<std::string>& key_path, bool retry) override;
  std::optional<std::vector<std::string>> ask_keyboard(const std::string& title,
                                                       const std::string& instructions,
                                                       const std::vector<KeyboardPrompt>& prompts) override;

  // Takes both answered slots, leaving them empty.
  std::pair<std::optional<AnsweredSecret>, std::optional<AnsweredSecret>> take_answers();

 private:
  // The payload is a JSON object's text; the answer's JSON text, or none.
  std::optional<std::string> send_ssh_prompt(std::string payload_object);

  App& app_;
  std::string window_;
  std::string id_, name_, host_, user_;
  std::shared_ptr<PromptRegistry> prompts_;
  bool unattended_;
  std::mutex slots_mutex_;
  std::optional<AnsweredSecret> password_, passphrase_;
};

// Settles every question waiting in `window` as declined.
void withdraw_window_prompts(PromptRegistry& prompts, const std::string& window);

// `ssh_answer`: delivers the answer (JSON text) to question `id`; unknown numbers are ignored.
void answer_prompt(PromptRegistry& prompts, uint64_t id, std::string answer);

}  // namespace uvo
