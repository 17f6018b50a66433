/*
 * Turns request paths into entries of an embedded table and hands out their contents. A
 * transport's request is made into a key, tried against several candidates and answered with bytes
 * that are still compressed, while a direct lookup takes an exact key and decompresses. The views
 * in a found asset share the table's storage, so that storage must outlive them.
 */
#include "shell/assets/asset_table.hpp"

#include "core/text/percent.hpp"
#include "platform/utf8.hpp"
#include "shell/browser/brotli_decode.hpp"

namespace uvo {

std::string asset_request_key(std::string_view request_path) {
  // The slash goes before decoding, so an encoded one (%2F) at the end stays part of the key.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(request_path));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::optional<WindowIcon> default_window_icon(const EmbeddedTable& table) {
  const EmbeddedIcon& icon = table.icon;
  if (icon.width == 0 || icon.height == 0 || icon.brotli_rgba.empty()) return std::nullopt;
  auto rgba = brotli_decode(icon.brotli_rgba);
  // Widening the width first keeps the product from wrapping at 32 bits; a 128 by 128 icon must
  // give exactly 65536 bytes.
  if (!rgba || rgba->size() != uint64_t{icon.width} * icon.height * 4) return std::nullopt;
  return WindowIcon{icon.width, icon.height, std::move(*rgba)};
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const EmbeddedAsset* entry = find_embedded(table_, key);
  if (!entry) return std::nullopt;
  return brotli_decode(entry->brotli);
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
  std::string path = asset_request_key(request_path);
  // The table's keys begin with the slash that asset_request_key dropped, so it is put back:
  // "docs" tries /docs, /docs.html, then /docs/index.html.
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"})
    if (const EmbeddedAsset* entry = find_embedded(table_, key)) return entry;
  return find_embedded(table_, "/index.html");
}

std::optional<Asset> AssetTable::find(std::string_view path) const {
  const EmbeddedAsset* entry = resolve(path);
  if (!entry) return std::nullopt;
  return Asset{entry->brotli, entry->mime_type, true};
}

}  // namespace uvo
