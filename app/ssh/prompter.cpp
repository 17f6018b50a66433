/*
 * Turns the questions of an SSH connection attempt into JSON events for one window and blocks the
 * asking thread until a reply is settled. The ask methods build the payload and interpret the
 * answer, while send_ssh_prompt registers the question, emits it and waits. The shared registry is
 * the meeting point: answer_prompt and withdraw_window_prompts take entries out under its mutex
 * and settle the reply that the waiter also holds.
 */
#include "app/ssh/prompter.hpp"

#include <chrono>

#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "platform/credentials.hpp"
#include "platform/paths.hpp"

namespace uvo {
namespace {

// How often a waiting question looks whether its attempt still goes on.
constexpr auto kAttemptCheck = std::chrono::milliseconds(200);

// No reply, text that does not parse and JSON null all become nullopt, so the ask methods see a
// single form of decline.
std::optional<Json> parse_answer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || parsed->is_null()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// The app is held by reference and must outlive this object; the spec's fields are copied.
WindowPrompter::WindowPrompter(App& app, std::string window, const ConnSpec& spec,
                               std::shared_ptr<PromptRegistry> prompts, bool unattended)
    : app_(app),
      window_(std::move(window)),
      id_(spec.id),
      name_(spec.name),
      host_(spec.host),
      user_(spec.user),
      prompts_(std::move(prompts)),
      unattended_(unattended) {}

std::optional<std::string> WindowPrompter::send_ssh_prompt(std::string payload_object) {
  if (unattended_) return std::nullopt;
  auto parsed = parse_json(payload_object);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Members in ascending order of their names.
  nlohmann::json payload(*parsed);
  // fetch_add returns the old value, so a counter at 4 makes this question 5.
  const uint64_t number = prompts_->counter.fetch_add(1) + 1;
  auto reply = std::make_shared<PromptReply>();
  {
    // Registered before the event goes out: answer_prompt drops numbers it does not find, and a
    // window closing meanwhile must find the entry to settle it.
    std::lock_guard lock(prompts_->mutex);
    auto& slot = prompts_->pending[number];
    if (slot.reply) slot.reply->settle(std::nullopt);
    slot = {window_, reply};
  }
  // Set after the caller's members, so these replace any of the same name.
  payload["id"] = number;
  payload["connection"] = id_;
  payload["name"] = name_;
  payload["host"] = host_;
  payload["user"] = user_;
  // A window that is not attached would never see the question.
  const auto attached = app_.events().windows();
  const bool delivered = std::ranges::find(attached, window_) != attached.end();
  if (delivered) {
    // Invalid UTF-8 is replaced because dump's default handler would throw on it.
    app_.events().emit(EventTarget::to(window_), "ssh-prompt",
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Erases the entry only if it still holds this reply. If an answer or a closing window took it
  // first, removed stays false and the window hears of no withdrawal.
  auto withdraw = [&](bool tell) {
    bool removed = false;
    {
      std::lock_guard lock(prompts_->mutex);
      auto it = prompts_->pending.find(number);
      if (it != prompts_->pending.end() && it->second.reply == reply) {
        prompts_->pending.erase(it);
        removed = true;
      }
    }
    reply->settle(std::nullopt);
    if (removed && tell)
      app_.events().emit(EventTarget::to(window_), "ssh-prompt-withdrawn",
                         nlohmann::json{{"id", number}}.dump());
  };
  if (!delivered) {
    withdraw(false);
    return std::nullopt;
  }
  std::unique_lock lock(reply->mutex);
  // Rechecking settled covers spurious wakeups. The timeout lets the loop notice an ended attempt
  // within about 200 ms; without an attempt_alive_ callback it waits until someone settles the
  // reply.
  while (!reply->settled) {
    reply->ready.wait_for(lock, kAttemptCheck);
    if (reply->settled) break;
    if (attempt_alive_ && !attempt_alive_()) {
      // withdraw takes the registry mutex and settles this same reply, so it must run without the
      // reply's lock; answer_prompt settles while holding the registry mutex.
      lock.unlock();
      withdraw(true);
      lock.lock();
    }
  }
  return reply->answer;
}

HostKeyDecision WindowPrompter::ask_host_key(const std::string& host, uint16_t port,
                                             const HostKeyInfo& key) {
  // The asked host travels as "server" because send_ssh_prompt overwrites "host" with the spec's.
  nlohmann::json p{{"kind", "host"},
                   {"port", port},
                   {"server", host},
                   {"algorithm", key.algorithm},
                   {"fingerprint", key.fingerprint}};
  auto answer = parse_answer(send_ssh_prompt(p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (answer && answer->is_string()) {
    const auto& text = answer->get_ref<const std::string&>();
    if (text == "once") return HostKeyDecision::Once;
    if (text == "remember") return HostKeyDecision::Remember;
  }
  // Declined, unattended, undelivered and unrecognised answers all end here, so a key is accepted
  // only on an explicit word.
  return HostKeyDecision::Reject;
}

std::optional<std::string> WindowPrompter::ask_secret(const std::optional<std::string>& key_path,
                                                      bool retry) {
  // Without a system keyring the answer is kept in memory until the program ends, whatever the
  // dialog's choice: the dialog says so and offers no choice ("keyring" false).
  bool keyring = unattended_ || secret_keyring_running();
  nlohmann::json p{{"kind", "secret"},
                   {"secret", key_path ? "passphrase" : "password"},
                   {"path", key_path ? nlohmann::json(path_to_utf8_lossy(*key_path)) : nlohmann::json()},
                   {"retry", retry},
                   {"keyring", keyring}};
  auto answer = parse_answer(send_ssh_prompt(p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!answer || !answer->is_object()) return std::nullopt;
  auto value = answer->find("value");
  if (value == answer->end() || !value->is_string()) return std::nullopt;
  auto save = answer->find("save");
  // With a keyring, a missing or non-boolean "save" counts as false; without one the flag is true
  // even for "save": false.
  AnsweredSecret secret{value->get<std::string>(),
                        !keyring || (save != answer->end() && save->is_boolean() && save->get<bool>())};
  // Copied before secret is moved into its slot, where a retry's answer replaces the earlier one.
  std::string result = secret.value;
  std::lock_guard lock(slots_mutex_);
  (key_path ? passphrase_ : password_) = std::move(secret);
  return result;
}

std::optional<std::vector<std::string>> WindowPrompter::ask_keyboard(
    const std::string& title, const std::string& instructions, const std::vector<KeyboardPrompt>& prompts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : prompts) list.push_back({{"text", p.text}, {"echo", p.echo}});
  nlohmann::json p{{"kind", "keyboard"}, {"title", title}, {"instructions", instructions}, {"prompts", list}};
  auto answer = parse_answer(send_ssh_prompt(p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!answer || !answer->is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Non-strings become empty strings to keep positions: ["a", 5] gives "a" and "".
  for (const auto& item : *answer) out.push_back(item.is_string() ? item.get<std::string>() : std::string());
  return out;
}

std::pair<std::optional<AnsweredSecret>, std::optional<AnsweredSecret>> WindowPrompter::take_answers() {
  std::lock_guard lock(slots_mutex_);
  // One lock covers both exchanges, so ask_secret cannot store an answer between them.
  return {std::exchange(password_, std::nullopt), std::exchange(passphrase_, std::nullopt)};
}

void withdraw_window_prompts(PromptRegistry& prompts, const std::string& window) {
  std::vector<std::shared_ptr<PromptReply>> replies;
  {
    std::lock_guard lock(prompts.mutex);
    for (auto it = prompts.pending.begin(); it != prompts.pending.end();) {
      if (it->second.window == window) {
        replies.push_back(it->second.reply);
        it = prompts.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Settled after the registry mutex is released; the collected pointers keep the replies alive
  // once their entries are erased.
  for (auto& r : replies) r->settle(std::nullopt);
}

void answer_prompt(PromptRegistry& prompts, uint64_t id, std::string answer) {
  std::lock_guard lock(prompts.mutex);
  auto it = prompts.pending.find(id);
  if (it == prompts.pending.end()) return;
  // Moved out before erase destroys the entry; with the entry gone, a second answer to the same
  // number is ignored.
  auto reply = std::move(it->second.reply);
  prompts.pending.erase(it);
  reply->settle(std::move(answer));
}

}  // namespace uvo
