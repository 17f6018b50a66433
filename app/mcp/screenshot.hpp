#pragma once
// Window screenshots for agents: a rectangle of a window's page (CSS pixels), its longer side
// at most 1568 device pixels, as base64 text of a JPEG (quality 82) or a PNG.

#include <expected>
#include <optional>
#include <string>

#include "core/error/command_error.hpp"
#include "core/json/read.hpp"
#include "shell/app.hpp"

namespace uvo {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  // An object {"x", "y", "width", "height"} of numbers (other members ignored) or an array of
  // exactly four numbers.
  static std::expected<Rect, std::string> read(const Json& value);
};

// The factor that bounds the image's longer side: min(1, 1568 / (max(w, h) * device scale)).
double capture_scale(const Rect& rect, double device_scale);

// Failures have the code "agent" with the text as message and detail.
Result<std::string> capture_screenshot(App& app, const std::string& label,
                                       const std::optional<Rect>& rect, bool png);

}  // namespace uvo
