#pragma once
// A table of files compiled into the executable: each file brotli-compressed under its key
// ("/index.html", "/assets/<name>"), found through a perfect-hash index made at build time by
// ui/scripts/embed-assets.mjs, which also records each file's content type and the policy
// sources of the script modules.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace uvo {

struct EmbeddedAsset {
  std::string_view key;
  std::string_view mime_type;
  std::string_view brotli;  // the whole file as one brotli stream
  uint64_t size = 0;        // the file's size before compression
};

struct EmbeddedIcon {
  uint32_t width = 0, height = 0;
  std::string_view brotli_rgba;  // width * height RGBA pixels, top row first; empty: no icon
};

struct EmbeddedTable {
  const EmbeddedAsset* entries;  // in slot order
  size_t count;
  const uint32_t* displacements;  // one per bucket
  size_t buckets;
  std::string_view script_hashes;  // "'sha256-...' '...'", one per script module
  EmbeddedIcon icon;               // the default window icon
};

// The index's hash; the generator computes the same one.
uint32_t embedded_asset_hash(std::string_view key, uint32_t seed);

// One hash and one comparison; null when the key is absent.
const EmbeddedAsset* find_embedded(const EmbeddedTable& table, std::string_view key);

// The built front end (generated; empty in builds without one).
const EmbeddedTable& embedded_ui_assets();

}  // namespace uvo
