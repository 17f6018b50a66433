#pragma once
// State object Tray: the tray options, the tray menu's labels and the tray icon.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Tray {};

}  // namespace uvo
