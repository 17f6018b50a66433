#pragma once
// The constant configuration the shell is started with: who the product is, the one window
// declared ahead of time and the content security policy of the page.

#include <cstdint>
#include <optional>
#include <string>

namespace uvo {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  uint32_t background_rgba = 0xffffffff;  // 0xRRGGBBAA
};

// The icon of windows that get none of their own.
struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::string rgba;  // width * height pixels, top row first, 4 bytes each
};

struct AppConfig {
  std::string product_name;
  std::string binary_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  // The policy with "{ipc}" standing for the bridge's loopback HTTP address; each transport
  // fills it with its own address.
  std::string csp_template;
  std::optional<WindowIcon> default_icon;
  // The updater's minisign public key (the Base64 of its key file); it also verifies the
  // package catalogue. Empty: neither can be verified.
  std::string update_public_key;

  std::string csp_for(const std::string& ipc_http_origin) const;
};

}  // namespace uvo
