#include "core/ssh/login.hpp"

#include <algorithm>
#include <cctype>

#include "core/git/git.hpp"
#include "core/sshkeys/key.hpp"
#include "core/sshkeys/openssh_key.hpp"
#include "platform/file_io.hpp"

namespace uvo {
namespace {

// A private key file is small; anything larger is not one.
constexpr uint64_t kMaxKeyFileBytes = 1 << 20;

std::string lower_ascii(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

enum class Tried { LoggedIn, Refused };

// libssh asks this for a passphrase when the key is encrypted and none was given; answering
// no tells us the key is encrypted.
int note_encrypted(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

struct Decoded {
  ssh_key key = nullptr;
  std::string failure;
  bool encrypted = false;
};

Decoded decode_key(const std::string& path, const std::optional<std::string>& passphrase) {
  Decoded d;
  auto text = read_regular_file(path, kMaxKeyFileBytes);
  if (!text) {
    d.failure = text.error().text();
    return d;
  }
  SecretBytes held(std::move(*text));
  if (held.bytes().starts_with("PuTTY-User-Key-File-")) {
    // libssh reads no PuTTY files: the program's own reader decodes it, and libssh takes the
    // same key in OpenSSH's form, unencrypted and only in memory.
    auto key = decode_private_key(held.bytes(), passphrase);
    if (!key) {
      d.encrypted = key.error() == kKeyEncrypted;
      d.failure = key.error();
      return d;
    }
    auto openssh = encode_openssh_key(*key, std::nullopt);
    if (!openssh) {
      d.failure = openssh.error();
      return d;
    }
    if (ssh_pki_import_privkey_base64(openssh->bytes().c_str(), nullptr, nullptr, nullptr, &d.key) != SSH_OK || !d.key) {
      d.key = nullptr;
      d.failure = "the key file cannot be decoded";
    }
    return d;
  }
  const std::string* text_bytes = &held.bytes();
  bool asked = false;
  int rc = ssh_pki_import_privkey_base64(text_bytes->c_str(), passphrase ? passphrase->c_str() : nullptr,
                                         note_encrypted, &asked, &d.key);
  if (rc == SSH_OK && d.key) return d;
  d.key = nullptr;
  if (asked || (!passphrase && text_bytes->find("ENCRYPTED") != std::string::npos)) {
    d.encrypted = true;
    d.failure = "The key is encrypted";
  } else if (passphrase) {
    d.failure = "the passphrase does not open the key, or the key file cannot be decoded";
  } else {
    d.failure = "the key file cannot be decoded";
  }
  return d;
}

SshResult<Tried> key_file_login(ssh_session s, const std::string& key_path,
                                std::optional<std::string>& passphrase, SshPrompter& prompter) {
  int asked = 0;
  while (true) {
    Decoded d = decode_key(key_path, passphrase);
    if (d.key) {
      // libssh signs RSA keys with the strongest hash the server's "server-sig-algs" names.
      int rc = ssh_userauth_publickey(s, nullptr, d.key);
      ssh_key_free(d.key);
      if (rc == SSH_AUTH_SUCCESS) return Tried::LoggedIn;
      if (rc == SSH_AUTH_ERROR) return std::unexpected(transport_error(s));
      return Tried::Refused;
    }
    if (asked >= kMaxPassphraseQuestions) return std::unexpected(SshError::key(d.failure));
    bool ask = d.encrypted || lower_ascii(d.failure).find("encrypted") != std::string::npos ||
               passphrase.has_value();
    if (!ask) return std::unexpected(SshError::key(d.failure));
    auto answer = prompter.ask_secret(key_path, passphrase.has_value());
    if (!answer) return std::unexpected(SshError::cancelled());
    passphrase = std::move(*answer);
    ++asked;
  }
}

// Up to three attempts, the stored password first; the password that logged in, or nothing.
// `refused` tells whether a password was already refused in this login (by any method), so the
// next question says so; it is set when one is refused here.
SshResult<std::optional<std::string>> password_login(ssh_session s,
                                                     std::optional<std::string> stored,
                                                     SshPrompter& prompter, bool& refused) {
  for (int attempt = 0; attempt < kMaxPasswordAttempts; ++attempt) {
    std::string password;
    if (stored) {
      password = std::move(*stored);
      stored.reset();
    } else {
      auto answer = prompter.ask_secret(std::nullopt, refused);
      if (!answer) return std::unexpected(SshError::cancelled());
      password = std::move(*answer);
    }
    int rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return std::optional<std::string>(std::move(password));
    if (rc == SSH_AUTH_ERROR) return std::unexpected(transport_error(s));
    refused = true;
  }
  return std::optional<std::string>();
}

struct KeyboardResult {
  bool logged_in = false;
  std::optional<std::string> password;
};

SshResult<KeyboardResult> keyboard_login(ssh_session s, std::optional<std::string>& stored,
                                         SshPrompter& prompter, bool& refused) {
  KeyboardResult result;
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int examined = 0;; ++examined) {
    if (rc == SSH_AUTH_ERROR) return std::unexpected(transport_error(s));
    // The server's answer to the last set of answers still counts when it is a success.
    if (rc == SSH_AUTH_SUCCESS) {
      result.logged_in = true;
      return result;
    }
    if (rc != SSH_AUTH_INFO || examined >= kMaxKeyboardReplies) {
      // A password answered here and not let in: the password question that follows says so.
      if (result.password) refused = true;
      return result;
    }
    int count = ssh_userauth_kbdint_getnprompts(s);
    std::vector<KeyboardPrompt> prompts;
    for (int i = 0; i < count; ++i) {
      char echo = 0;
      const char* text = ssh_userauth_kbdint_getprompt(s, unsigned(i), &echo);
      prompts.push_back({text ? text : "", echo != 0});
    }
    std::vector<std::string> answers;
    if (prompts.size() == 1 && !prompts[0].echo && asks_for_password(prompts[0].text)) {
      std::string answer;
      if (stored) {
        answer = std::move(*stored);
        stored.reset();
      } else {
        auto typed = prompter.ask_secret(std::nullopt, refused || result.password.has_value());
        if (!typed) return std::unexpected(SshError::cancelled());
        answer = std::move(*typed);
      }
      result.password = answer;
      answers.push_back(std::move(answer));
    } else if (!prompts.empty()) {
      const char* name = ssh_userauth_kbdint_getname(s);
      const char* instruction = ssh_userauth_kbdint_getinstruction(s);
      auto typed = prompter.ask_keyboard(name ? name : "", instruction ? instruction : "", prompts);
      if (!typed) return std::unexpected(SshError::cancelled());
      answers = std::move(*typed);
    }
    // The protocol carries one answer per prompt: missing ones are empty, extra ones dropped.
    for (int i = 0; i < count; ++i) {
      const std::string empty;
      const std::string& a = size_t(i) < answers.size() ? answers[size_t(i)] : empty;
      if (ssh_userauth_kbdint_setanswer(s, unsigned(i), a.c_str()) < 0)
        return std::unexpected(transport_error(s));
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
}

}  // namespace

SshError transport_error(ssh_session s) {
  std::string text = ssh_get_error(s);
  if (text.empty()) text = "the connection was closed";
  std::string lower = lower_ascii(text);
  for (const char* word : {"socket error", "timeout", "timed out", "connection", "disconnect", "closed"})
    if (lower.find(word) != std::string::npos) return SshError::connect(text);
  return SshError::protocol(text);
}

SshResult<LoginOutcome> login(ssh_session s, const ConnectRequest& request, SshPrompter& prompter) {
  LoginOutcome outcome;
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_ERROR) return std::unexpected(transport_error(s));
  if (rc == SSH_AUTH_SUCCESS) {
    if (request.key_only) return std::unexpected(SshError::auth());
    return outcome;
  }
  const int offered = ssh_userauth_list(s, nullptr);
  const bool publickey = offered & SSH_AUTH_METHOD_PUBLICKEY;
  const bool password = offered & SSH_AUTH_METHOD_PASSWORD;
  const bool keyboard = offered & SSH_AUTH_METHOD_INTERACTIVE;

  if (request.use_agent && publickey) {
    // libssh asks the agent at $SSH_AUTH_SOCK for its identities and offers each in turn.
    if (ssh_userauth_agent(s, nullptr) == SSH_AUTH_SUCCESS) {
      outcome.agent = true;
      return outcome;
    }
  }
  if (request.key_path && publickey) {
    std::optional<std::string> passphrase = request.passphrase;
    auto tried = key_file_login(s, *request.key_path, passphrase, prompter);
    if (!tried) return std::unexpected(tried.error());
    if (*tried == Tried::LoggedIn) {
      outcome.passphrase = std::move(passphrase);
      return outcome;
    }
  }
  if (request.key_only) return std::unexpected(SshError::auth());

  std::optional<std::string> stored = request.password;
  bool refused = false;
  if (stored && password) {
    auto got = password_login(s, stored, prompter, refused);
    if (!got) return std::unexpected(got.error());
    if (*got) {
      outcome.password = std::move(*got);
      return outcome;
    }
    stored.reset();
  }
  if (keyboard) {
    auto got = keyboard_login(s, stored, prompter, refused);
    if (!got) return std::unexpected(got.error());
    if (got->logged_in) {
      outcome.password = std::move(got->password);
      return outcome;
    }
  }
  if (password) {
    auto got = password_login(s, std::nullopt, prompter, refused);
    if (!got) return std::unexpected(got.error());
    if (*got) {
      outcome.password = std::move(*got);
      return outcome;
    }
  }
  return std::unexpected(SshError::auth());
}

}  // namespace uvo
