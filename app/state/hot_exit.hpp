#pragma once
// State object HotExit: the hot-exit session folder (set once).
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct HotExit {};

}  // namespace uvo
