/*
 * Copies an icon and overwrites pixels near its top-right corner with a disc and ring sized by the
 * icon's shorter side.
 */
#include "app/tray/badge.hpp"

#include <algorithm>
#include <cmath>

namespace uvo {

WindowIcon badge_icon(const WindowIcon& icon) {
  WindowIcon out = icon;
  // An empty icon, or one with too few bytes, comes back unchanged, which keeps the writes below
  // in bounds.
  if (icon.width == 0 || icon.height == 0 || out.rgba.size() < size_t(icon.width) * icon.height * 4) return out;
  double s = std::min(icon.width, icon.height);
  double r = 0.27 * s, m = 0.075 * s, c = r + m;
  // At 64x64, c is 22.08 and the centre (41.92, 22.08).
  double cx = icon.width - c, cy = c;
  for (uint32_t i = 0; i < icon.height; ++i) {
    for (uint32_t k = 0; k < icon.width; ++k) {
      double d = std::hypot(k + 0.5 - cx, i + 0.5 - cy);
      // No blending: each pixel is red, white or left as it is.
      const unsigned char* colour = nullptr;
      static const unsigned char red[4] = {229, 43, 43, 255}, white[4] = {255, 255, 255, 255};
      if (d <= r) colour = red;
      else if (d <= c) colour = white;
      if (colour) std::copy(colour, colour + 4, out.rgba.begin() + (size_t(i) * icon.width + k) * 4);
    }
  }
  return out;
}

}  // namespace uvo
