/*
 * Registers the program's long-lived state types with the registry the caller passes in, one call
 * for each type, with a text name equal to the type's name. The calls pass no initial data. They
 * run from top to bottom without a branch or a checked result, so the order of the lines is the
 * order of registration.
 */
#include "app/states.hpp"

#include "app/state/sessions.hpp"
#include "app/state/analysis.hpp"
#include "app/state/clipboard.hpp"
#include "app/state/hot_exit.hpp"
#include "app/state/watching.hpp"
#include "app/state/search.hpp"
#include "app/state/compare.hpp"
#include "app/state/servers.hpp"
#include "app/state/pending.hpp"
#include "app/state/focus.hpp"
#include "app/state/history.hpp"
#include "app/state/terminals.hpp"
#include "app/state/ssh.hpp"
#include "app/state/sync.hpp"
#include "app/state/mcp.hpp"
#include "app/state/tray.hpp"
#include "app/state/clis.hpp"
#include "app/state/codex_follow.hpp"
#include "app/state/remote.hpp"

namespace uvo {

// The order is fixed: owners rely on every state existing before the first command arrives.
void register_states(StateRegistry& states) {
  // A new state type needs its header included above and a call in this list, at a place that
  // keeps the present sequence intact.
  states.manage<Sessions>("Sessions");
  states.manage<Analysis>("Analysis");
  states.manage<Clipboard>("Clipboard");
  states.manage<HotExit>("HotExit");
  states.manage<Watching>("Watching");
  states.manage<Search>("Search");
  states.manage<Compare>("Compare");
  states.manage<Servers>("Servers");
  states.manage<Pending>("Pending");
  states.manage<Focus>("Focus");
  states.manage<History>("History");
  states.manage<Terminals>("Terminals");
  states.manage<Ssh>("Ssh");
  states.manage<Sync>("Sync");
  states.manage<Mcp>("Mcp");
  states.manage<Tray>("Tray");
  states.manage<Clis>("Clis");
  states.manage<CodexFollow>("CodexFollow");
  states.manage<Remote>("Remote");
}

}  // namespace uvo
