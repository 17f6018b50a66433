#pragma once
// State object Watching: each window's folder watcher and its roots, by window label.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Watching {};

}  // namespace uvo
