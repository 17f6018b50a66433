#pragma once
// State object CodexFollow: the current follower of a Codex session log, at most one.
// Registered empty at start-up; its owner fills in its contents and locks.

namespace uvo {

struct CodexFollow {};

}  // namespace uvo
