#pragma once
// Where a transport finds the front end's files (index.html, scripts, styles, fonts).

#include <optional>
#include <string>
#include <string_view>

namespace uvo {

struct Asset {
  std::string_view bytes;      // as stored
  std::string_view mime_type;  // e.g. "text/html"
  bool brotli = false;         // bytes are brotli-compressed
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is the request path without query, such as "/" or "/assets/index-3f2a.js".
  virtual std::optional<Asset> find(std::string_view path) const = 0;
  // Extra policy sources for scripts (hashes of inline scripts), appended to script-src.
  virtual std::string script_hashes() const { return {}; }
};

}  // namespace uvo
