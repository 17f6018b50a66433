#pragma once
// Where each of the user's public keys is installed: "key-places.json", fingerprint to the
// connections that accept the key, since when and when last confirmed. Read whole, rewritten
// whole (temporary file and rename).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace uvo {

struct KeyPlace {
  std::string connection;
  std::string host;
  std::string user;
  uint64_t since = 0;
  uint64_t checked = 0;
};

using KeyPlaces = std::map<std::string, std::vector<KeyPlace>>;

// Nothing when the file is missing; a failure when it exists but cannot be read or parsed.
std::expected<KeyPlaces, std::string> read_key_places(const std::filesystem::path& file);

// Empty for a missing or unreadable file.
KeyPlaces load_key_places(const std::filesystem::path& file);

// Pretty-printed, two spaces per level; "{}" when empty; no final line feed.
std::string key_places_text(const KeyPlaces& places);
// The same, on one line (the command's reply).
std::string key_places_compact(const KeyPlaces& places);

// Adds, updates (place given) or removes (none) the place of `connection` under `fingerprint`.
// A file that exists but cannot be read is left alone, so its places are never lost.
void record_key_place(const std::filesystem::path& file, const std::string& fingerprint,
                      const std::optional<KeyPlace>& place, const std::string& connection);

}  // namespace uvo
