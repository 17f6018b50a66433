#pragma once
// The cryptography of remote pairing: device keys read from their JWK form, the six-digit
// verification code both screens show, AES-256-GCM sealing, the opening of a device's sealed
// request, and the wrapping of the session key for one device (P-256 key agreement, HKDF-SHA256).
// Pure functions over OpenSSL; every byte layout here is shared with the devices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace uvo::remote {

// The protocol's fixed words: the devices use the same bytes.
inline constexpr std::string_view kProtocolLabel = "uvo-pairing-1";  // 13 bytes
inline constexpr std::string_view kWrapWord = "/wrap";               // 5 bytes
inline constexpr std::string_view kBlobWord = "/blob";               // 5 bytes
inline constexpr char kInfoSeparator = ':';
inline constexpr char kFieldSeparator = '|';
inline constexpr std::string_view kRequestWord = "request";   // a device request's kind
inline constexpr std::string_view kExecutorWord = "executor"; // the editor's sender word
inline constexpr std::string_view kEventWord = "event";       // an editor event's kind

// Standard base64 with "=" padding; decoding requires canonical padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// Base64url without padding (JWK coordinates).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

std::string sha256(std::string_view bytes);
std::string hex_lower(std::string_view bytes);
std::string random_bytes(size_t count);

// Associated-data texts.
std::string request_aad(std::string_view session_id, std::string_view device_id, uint32_t key_id);
std::string event_aad(std::string_view session_id, uint32_t key_id);
std::string wrap_aad(std::string_view device_id, uint32_t key_id);
std::string blob_aad(std::string_view session_id, uint32_t key_id);

// A JWK's "x" or "y": 32 bytes, or nothing.
std::optional<std::string> jwk_coordinate(const nlohmann::ordered_json& jwk, const char* member);
// The device's key as 65 SEC1 uncompressed bytes, or nothing (also for a point off the curve).
std::optional<std::string> parse_device_jwk(const nlohmann::ordered_json& jwk);

// Six digits from SHA-256(label ‖ executor public ‖ device public).
std::string pairing_rudi(std::string_view executor_public, std::string_view device_public);

// A fresh executor secret: 32 big-endian bytes in 1 … n − 1.
std::string generate_executor_secret();
// The secret's public point (65 bytes), or nothing when the secret is not a valid scalar.
std::optional<std::string> executor_public_key(std::string_view secret);
// {"crv","kty","x","y"} of a 65-byte public point.
nlohmann::ordered_json public_jwk(std::string_view public_key);

// AES-256-GCM: ciphertext ‖ 16-byte tag, or nothing (beyond the cipher's limit only).
std::optional<std::string> aes_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                        std::string_view aad);
std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                        std::string_view aad);

// The plaintext of a device's request, or nothing for every cause alike.
std::optional<std::string> open_sealed_request(std::string_view session_key, std::string_view session_id,
                                               std::string_view device_id, uint32_t key_id,
                                               std::string_view nonce_b64, std::string_view body_b64);

// The secret wrapped for one device: (nonce, sealed) in standard base64, or nothing when the
// device's key is not a point of the curve (or the executor secret is not a scalar).
std::optional<std::pair<std::string, std::string>> seal_for_device(std::string_view executor_secret,
                                                                   std::string_view device_public,
                                                                   std::string_view salt,
                                                                   std::string_view device_id, uint32_t key_id,
                                                                   std::string_view secret);

// HKDF-SHA256 with one output block (32 bytes).
std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info);

// Overwrites a working copy of key material.
void wipe(std::string& bytes);

}  // namespace uvo::remote
