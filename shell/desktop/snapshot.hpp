#pragma once
// Pictures of a window's page for agents: a rectangle of the page (CSS pixels) drawn at a scale,
// encoded as PNG or JPEG and answered as base64 text. Main loop only.

#include <webkit2/webkit2.h>

#include "shell/windows.hpp"

namespace uvo {

void snapshot_web_view(WebKitWebView* view, const WindowManager::Snapshot& request,
                       std::function<void(std::expected<std::string, std::string>)> done);

}  // namespace uvo
