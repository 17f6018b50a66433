#pragma once
// State object Terminals: the open terminals by id with the owning window of each.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Terminals {};

}  // namespace uvo
