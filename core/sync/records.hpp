#pragma once
// What settings sync carries between computers: records, the sealed payload of one device
// (AES-256-GCM under the vault key, Base64 in the device file), the canonical JSON text on which
// record hashes rest, and the one failure record of opening sealed data.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace uvo::sync {

using VaultKey = std::array<unsigned char, 32>;

struct Record {
  std::string kind;
  std::string id;
  uint64_t updated = 0;
  std::string device;
  bool deleted = false;
  nlohmann::json data;  // null when absent

  bool operator==(const Record&) const = default;
};

// The identity of a computer inside its device file.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string os;
  std::string app;
  uint64_t seen = 0;

  bool operator==(const DeviceInfo&) const = default;
};

struct DeviceFile {
  uint32_t format = 1;
  std::string key_id;
  DeviceInfo device;
  std::string data;  // Base64 of the sealed payload
};

struct VaultError {
  enum class Kind { WrongSecret, OtherKey, Newer, Corrupt };
  Kind kind = Kind::Corrupt;
  std::string detail;  // Corrupt only

  std::string text() const;         // "damaged file: ..." and the others
  std::string message_key() const;  // "sync.corrupt" and the others
  static VaultError corrupt(std::string detail) { return {Kind::Corrupt, std::move(detail)}; }
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

// Base64 (RFC 4648, standard alphabet, "=" padding). Decoding is strict: padding required, no
// white space, zero in the unused bits; a failure says what is wrong.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

std::string to_hex(std::string_view bytes);

// Nonce (12 bytes), ciphertext and tag (16 bytes); no associated data.
std::string seal_bytes(const VaultKey& key, std::string_view plaintext);
VaultResult<std::string> open_bytes(const VaultKey& key, std::string_view sealed);

std::string canonical_json(const nlohmann::json& value);
// 32 lowercase hexadecimal digits: the first 16 bytes of SHA-256 over the canonical text.
std::string record_hash(const nlohmann::json& value);

std::string payload_text(const std::vector<Record>& records);
// Reads a payload's JSON text; a fault is Corrupt with the reader's description and position.
VaultResult<std::vector<Record>> read_payload(std::string_view text);

DeviceFile seal_records(const VaultKey& key, std::string key_id, DeviceInfo device, const std::vector<Record>& records);
VaultResult<std::vector<Record>> open_sealed_records(const VaultKey& key, std::string_view expected_key_id,
                                                     const DeviceFile& file);

// The record key: kind, U+001F, id; and taking one apart at its first U+001F.
std::string record_key(std::string_view kind, std::string_view id);
std::pair<std::string, std::string> split_record_key(std::string_view key);

namespace detail {
// Sealing with a given nonce, for the published test vectors.
std::string seal_with_nonce(const VaultKey& key, std::string_view nonce, std::string_view plaintext);
void random_bytes(unsigned char* out, size_t n);
}  // namespace detail

}  // namespace uvo::sync
