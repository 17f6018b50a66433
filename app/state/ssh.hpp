#pragma once
// State object Ssh: the live SSH sessions by connection id, the questions waiting for the user, the running transfers.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Ssh {};

}  // namespace uvo
