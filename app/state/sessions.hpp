#pragma once
// State object Sessions: the open large documents by id and the large-document tables, the session folder (set once), the memory budget in bytes (0: the default).
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Sessions {};

}  // namespace uvo
