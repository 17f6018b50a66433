/*
 * Checks the capability's decisions row by row, its total size and the wording of a refusal,
 * calling the functions directly with no router or windows set up.
 */
#include "shell/plugins/acl.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(Acl, AdmitsTheGrantedPluginCommandsForTheAppsWindowsOnly) {
  struct Case {
    const char* command;
    const char* window;
    bool admitted;
  };
  // Beside granted and withheld commands, the rows cover near misses of the label and malformed
  // names: no bar, an empty plugin, no "plugin:" prefix. An application command such as
  // "core_version" is also false here; the router does not ask about such names.
  const Case cases[] = {
      {"plugin:window|start_dragging", "w-12", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|start_dragging", "other", false},
      {"plugin:window|show", "mainx", false},
      {"plugin:event|emit", "", false},
      {"plugin:window|hide", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:window|set_position", "main", false},
      {"plugin:window|is_maximized", "main", true},
      {"plugin:window|toggle_maximize", "w-a", true},
      {"plugin:dialog|open", "main", true},
      {"plugin:dialog|save", "main", true},
      {"plugin:dialog|message", "main", false},
      {"plugin:dialog|ask", "main", false},
      {"plugin:dialog|confirm", "main", false},
      {"plugin:process|restart", "main", true},
      {"plugin:process|exit", "main", false},
      {"plugin:window-state|save_window_state", "main", true},
      {"plugin:window-state|restore_state", "main", false},
      {"plugin:window-state|filename", "main", false},
      {"plugin:path|join", "w-1", true},
      {"plugin:path|resolve_directory", "main", true},
      {"plugin:event|emit_to", "main", true},
      {"plugin:event|listen", "main", true},
      {"plugin:updater|download_and_install", "main", true},
      {"plugin:menu|popup", "main", true},
      {"plugin:shell|open", "main", false},
      {"plugin:fs|read_file", "main", false},
      {"plugin:window", "main", false},
      {"plugin:|show", "main", false},
      {"window|show", "main", false},
      {"core_version", "main", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acl_admits(c.command, c.window), c.admitted) << c.command << " from " << c.window;
  // The sum over all the tables, so a name added to or dropped from one of them fails here until
  // the number is changed on purpose. 40 of the 112 belong to "window".
  EXPECT_EQ(acl_admitted_count(), 112u);
}

TEST(Acl, RefusalText) {
  EXPECT_EQ(acl_refusal("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

}  // namespace
}  // namespace uvo
