#pragma once
// The remote-control badge: a red dot with a white ring in the top-right corner of the icon.

#include "shell/config.hpp"

namespace uvo {

// A copy of the icon with the badge drawn on it; the input is not changed.
WindowIcon badge_icon(const WindowIcon& icon);

}  // namespace uvo
