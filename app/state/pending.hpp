#pragma once
// State object Pending: the update found by the last check, waiting for download and install.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Pending {};

}  // namespace uvo
