#include "app/context.hpp"

#include "platform/paths.hpp"
#include "shell/assets/asset_table.hpp"

namespace uvo {

AppConfig generated_context() {
  AppConfig config;
  config.product_name = kProductName;
  config.binary_name = "uvo-rudi";
  config.version = kVersion;
  config.identifier = kAppIdentifier;

  WindowConfig& main = config.main_window;
  main.label = "main";
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1280;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 500;
  main.visible = false;       // the front end shows it when its start-up is done
  main.decorations = false;   // the front end draws its own title bar
  main.resizable = true;
  main.background_rgba = 0x1e1f22ff;

  // The page reaches nothing but the bridge: "ipc:" for the desktop shell's scheme and the
  // loopback HTTP address of whichever transport serves it.
  config.csp_template =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src ipc: {ipc}";
  // The release key (minisign, key id C3C79A5B66433AFD): updates and the package catalogue are
  // signed with its secret half, which is kept off this repository.
  config.update_public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzNDNzlBNUI2NjQzM0FGRApSV1Q5T2tObVc1ckh3"
      "MUVkY3F5SStHcnZrUEl1SkxKWk00MVA0RTFtODY0OGgvVDM0c2hTbU1uRAo=";
  // Without it windows simply open with the desktop's default icon.
  config.default_icon = default_window_icon(embedded_ui_assets());
  return config;
}

}  // namespace uvo
