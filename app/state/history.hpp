#pragma once
// State object History: the local-history folder (set once).
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct History {};

}  // namespace uvo
