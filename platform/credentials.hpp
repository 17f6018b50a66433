#pragma once
// The device's secrets (SSH passwords and passphrases, provider keys, tokens, the vault key) in
// the desktop's Secret Service through libsecret, one item per (service, entry name). Never
// anywhere else: when no Secret Service answers, nothing is stored and reads find nothing; the
// first such failure is logged once to stderr (never a value).

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

inline constexpr size_t kMaxSecretEntryBytes = 513;
inline constexpr size_t kMaxSecretUnits = 1280;  // UTF-16 code units

// Creates or replaces the secret; every failure (too long, no store, refused) is silent.
void secret_set(std::string_view service, std::string_view entry, std::string_view secret);

// The secret, or nothing for every failure alike.
std::optional<std::string> secret_get(std::string_view service, std::string_view entry);

// Removes the secret; a missing entry or a failure is silent.
void secret_delete(std::string_view service, std::string_view entry);

// "~/" followed by a path: the home folder joined with the rest; everything else unchanged.
std::string expand_home(std::string_view path);

}  // namespace uvo
