#pragma once
// The front end's files as a transport serves them, from an embedded table: the request path
// decoded and looked up in a fixed order that ends at the page, so the front end can handle its
// own routes; and the script hashes the page's policy admits.

#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/assets/embedded.hpp"
#include "shell/config.hpp"

namespace uvo {

// A request path as a key to look up: one trailing "/" dropped, percent-decoded (bytes that are
// not UTF-8 become U+FFFD), the leading "/" dropped; empty means "index.html".
std::string asset_request_key(std::string_view request_path);

// The default window icon as RGBA pixels; nothing when the table has none or it is damaged.
std::optional<WindowIcon> default_window_icon(const EmbeddedTable& table);

class AssetTable final : public AssetSource {
 public:
  explicit AssetTable(const EmbeddedTable& table) : table_(table) {}

  // The file's bytes, decompressed; nothing when the key ("/x") is absent.
  std::optional<std::string> lookup(std::string_view key) const;

  // The entry that answers a request path: the path, then path + ".html", then
  // path + "/index.html", then "index.html"; null only when even the page is absent.
  const EmbeddedAsset* resolve(std::string_view request_path) const;

  // AssetSource: the resolved entry, still brotli-compressed.
  std::optional<Asset> find(std::string_view path) const override;
  // The hashes of the script modules, for "script-src" next to "'self'".
  std::string script_hashes() const override { return std::string(table_.script_hashes); }

  const EmbeddedTable& table() const { return table_; }

 private:
  const EmbeddedTable& table_;
};

}  // namespace uvo
