#pragma once
// State object Sync: the sync status, the background loop's schedule, a vault waiting to be stored, an opened export file.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Sync {};

}  // namespace uvo
