#pragma once
// State object Servers: the running language servers by id.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Servers {};

}  // namespace uvo
