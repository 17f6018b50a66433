/*
 * Finds a file in a compiled-in table by hashing its key twice: seed 0 picks a bucket, and that
 * bucket's displacement is the seed that picks the slot.
 */
#include "shell/assets/embedded.hpp"

namespace uvo {

uint32_t embedded_asset_hash(std::string_view key, uint32_t seed) {
  uint32_t h = 0x811c9dc5u ^ seed;
  for (char c : key) h = (h ^ static_cast<uint8_t>(c)) * 0x01000193u;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

const EmbeddedAsset* find_embedded(const EmbeddedTable& table, std::string_view key) {
  // Both numbers are divisors below, so neither may be zero.
  if (table.count == 0 || table.buckets == 0) return nullptr;
  uint32_t bucket = embedded_asset_hash(key, 0) % table.buckets;
  uint32_t slot = embedded_asset_hash(key, table.displacements[bucket]) % table.count;
  const EmbeddedAsset& entry = table.entries[slot];
  // An absent key also lands on some slot; only this comparison tells it from a present one.
  return entry.key == key ? &entry : nullptr;
}

}  // namespace uvo
