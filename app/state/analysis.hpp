#pragma once
// State object Analysis: the running analysis jobs by id.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Analysis {};

}  // namespace uvo
