#pragma once

#include <optional>
#include <string>

#include "core/error/command_error.hpp"
#include "core/terminal/integration.hpp"
#include "core/terminal/persist.hpp"

namespace uvo {

class CommandTable;
struct Terminals;

// terminal_spawn, terminal_write, terminal_resize, terminal_ack, terminal_kill, terminal_reset,
// terminal_profiles, terminal_shell_path, terminal_local_*, ssh_multiplexers,
// ssh_persistent_sessions, ssh_persistent_capture, ssh_persistent_end.
void bind_terminal_commands(CommandTable& table);

// Removes and ends every terminal of the window (its page reloaded, or the window closed).
void end_window_terminals(Terminals& terminals, const std::string& window);

// The checked persistent session of a request: "unknown tool: " before "bad session name: ".
Result<PersistSpec> check_persist(const std::string& tool, const std::string& name,
                                  const char* code, const char* bad_name);

// A discovered shell that can hold persistent sessions (here: the local POSIX shells).
Result<TerminalProfile> local_persistent_profile(const std::string& id);

// Runs `line` with "sh -c" on this computer: its standard output (UTF-8, invalid bytes U+FFFD).
Result<std::string> run_in_profile(const TerminalProfile& profile, const std::string& line);

}  // namespace uvo
