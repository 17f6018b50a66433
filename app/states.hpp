#pragma once
// The nineteen long-lived state objects, registered empty in their fixed order.

#include "shell/state_registry.hpp"

namespace uvo {

void register_states(StateRegistry& states);

}  // namespace uvo
