#pragma once
// Keeping the computer from sleeping by itself while the MCP server runs: a logind "idle"
// inhibitor over the system bus, held as the descriptor logind hands out and released by
// closing it. Where no logind answers nothing happens.

namespace uvo {

// Never waits for logind: the inhibitor is asked for in the background and held when it comes.
void apply_keep_awake(bool awake);

// Whether an inhibitor is held now (tests).
bool keep_awake_held();

}  // namespace uvo
