#pragma once
// State object Clipboard: text copied from large documents that is too large for the system clipboard.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Clipboard {};

}  // namespace uvo
