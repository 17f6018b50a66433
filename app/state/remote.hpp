#pragma once
// State object Remote: the live pairing session of each window.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Remote {};

}  // namespace uvo
