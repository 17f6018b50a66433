#pragma once
// State object Focus: the label of the window that last gained focus.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Focus {};

}  // namespace uvo
