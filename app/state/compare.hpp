#pragma once
// State object Compare: the job counter and the running compare jobs' cancel flags.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Compare {};

}  // namespace uvo
