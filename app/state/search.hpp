#pragma once
// State object Search: the running find jobs with their cancel flags, and one file index per window.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct Search {};

}  // namespace uvo
