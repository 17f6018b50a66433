#pragma once
// The vault key and the vault header: a random key that seals every record file, kept in the
// vault only wrapped under keys derived with Argon2id from the sync password and from the
// recovery key the user is shown once. Pure operations: no file, no credential, no shared state.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/sync/records.hpp"
#include "core/sync/strict_json.hpp"

namespace uvo::sync {

struct KdfParams {
  uint32_t m_kib = 0;
  uint32_t t = 0;
  uint32_t p = 0;
};

inline constexpr KdfParams PASSWORD_KDF{65536, 3, 1};
inline constexpr KdfParams RECOVERY_KDF{19456, 2, 1};

// What a vault file may ask of this computer: a header from the shared folder or an export file is
// outside input, and each unlock, re-entry, removal or import preview pays it. Four times the
// memory and over three times the passes the program writes itself: about a quarter of a minute
// at most, where 1 GiB and 64 passes took minutes per attempt.
inline constexpr uint32_t kMaxKdfMemoryKib = 1u << 18;  // 256 MiB
inline constexpr uint32_t kMaxKdfPasses = 10;

struct Kdf {
  uint32_t m_kib = 0;
  uint32_t t = 0;
  uint32_t p = 0;
  std::string salt;  // Base64

  bool operator==(const Kdf&) const = default;
};

struct Wrapped {
  Kdf kdf;
  std::string key;  // Base64 of the sealed vault key (60 bytes)

  bool operator==(const Wrapped&) const = default;
};

struct Header {
  uint32_t format = 1;
  std::string key_id;
  uint64_t created = 0;
  std::string created_by;
  Wrapped password;
  Wrapped recovery;

  bool operator==(const Header&) const = default;
};

struct NewVault {
  Header header;
  std::string recovery;  // shown once, stored nowhere
  VaultKey key{};
};

VaultResult<NewVault> create_vault(std::string_view password, std::string created_by, uint64_t created);
VaultResult<Wrapped> wrap_vault_key(std::string_view secret, const VaultKey& key, KdfParams params);
VaultResult<VaultKey> derive_wrapping_key(std::string_view secret, const Kdf& kdf);
VaultResult<VaultKey> unwrap_vault_key(std::string_view secret, const Wrapped& wrapped);
std::string normalize_recovery_key(std::string_view typed);
VaultResult<VaultKey> unlock_with_recovery(const Header& header, std::string_view typed);
// Opening with the password: the format check first, then the unwrap.
VaultResult<VaultKey> unlock_with_password(const Header& header, std::string_view password);
VaultResult<Header> rewrap_password(const Header& header, const VaultKey& key, std::string_view new_password);

// "vault.json": pretty JSON with two-space indents, keys in their fixed order, no final line break.
std::string header_text(const Header& header);
// A fault gives the parser's text and " at line L column C".
std::expected<Header, std::string> read_header_text(std::string_view text);
// The same rules for a header already read as part of a larger file (an export file).
std::expected<Header, std::string> read_header_node(const JsonNode& node);

namespace detail {
// Argon2id version 0x13 with the optional secret and associated data of RFC 9106's vectors.
VaultResult<std::string> argon2id(std::string_view password, std::string_view salt, std::string_view secret,
                                  std::string_view ad, uint32_t m_kib, uint32_t t, uint32_t p, size_t out_len);
}  // namespace detail

}  // namespace uvo::sync
