#pragma once
// The device's secrets (SSH passwords and passphrases, provider keys, tokens, the vault key) in
// the desktop's Secret Service through libsecret, one item per (service, entry name). Never in a
// file: when no Secret Service answers, a secret is kept in this process's memory until it ends,
// and the caller is told so; the first such failure is logged once to stderr (never a value).

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

inline constexpr size_t kMaxSecretEntryBytes = 513;
inline constexpr size_t kMaxSecretUnits = 1280;  // UTF-16 code units

// Where a secret went: the system keyring, this process's memory (no Secret Service answered),
// or nowhere (a name or value the store refuses: too long, not UTF-8).
enum class SecretKept { Keyring, Session, Not };

// Creates or replaces the secret.
SecretKept secret_set(std::string_view service, std::string_view entry, std::string_view secret);

// The secret, or nothing for every failure alike.
std::optional<std::string> secret_get(std::string_view service, std::string_view entry);

// Removes the secret; a missing entry or a failure is silent.
void secret_delete(std::string_view service, std::string_view entry);

// Whether a Secret Service answers now (one look-up on the session bus): without one, secrets are
// kept only until the program ends.
bool secret_keyring_running();

// "~/" followed by a path: the home folder joined with the rest; everything else unchanged.
std::string expand_home(std::string_view path);

}  // namespace uvo
