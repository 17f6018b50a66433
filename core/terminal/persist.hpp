#pragma once
// Persistent tmux and screen sessions: the names the editor gives them ("zizuziz_" and 1 to 64
// letters, digits, "_" or "-"), the lines that start, list, capture and end sessions, and the
// reading of listings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/shell_quote.hpp"

namespace uvo {

inline constexpr std::string_view kSessionPrefix = "zizuziz_";

enum class Multiplexer { Tmux, Screen };

// "tmux" / "screen"; anything else (other case included) gives none.
std::optional<Multiplexer> multiplexer_from(std::string_view tool);
std::string_view multiplexer_name(Multiplexer tool);

struct PersistSpec {
  Multiplexer tool;
  std::string name;  // already made by persistent_session_name
};

struct PersistentSession {
  Multiplexer tool;
  std::string name;
  bool attached = false;
  std::optional<uint64_t> created;
};

std::optional<std::string> persistent_session_name(std::string_view text);


// "exec tmux new-session -A -s 'name'"; for screen, a reattach of the session of exactly that
// name ("exec screen -D -R <pid.name>") or else "exec screen -S 'name'"; behind
// "cd 'folder' 2>/dev/null; " when a folder is given.
std::string persistent_launch_command(const PersistSpec& spec, const std::optional<std::string>& folder);

// The line count is written as given (callers bound it first: bound_capture_lines). screen's
// capture and end address the session of exactly that name, never one it is the start of.
std::string persistent_capture_command(const PersistSpec& spec, uint32_t lines);
uint32_t bound_capture_lines(uint32_t lines);

// Ends a session by its exact name ("-t '=name'" for tmux: a prefix match could end another).
std::string persistent_end_command(const PersistSpec& spec);

inline constexpr std::string_view kMultiplexerProbe =
    "command -v tmux >/dev/null 2>&1 && echo tmux; command -v screen >/dev/null 2>&1 && echo screen; true";
inline constexpr std::string_view kSessionListing =
    "tmux list-sessions -F 'tmux|#{session_name}|#{session_attached}|#{session_created}' "
    "2>/dev/null; screen -ls 2>/dev/null; true";

std::vector<std::string> parse_multiplexers(std::string_view output);
std::vector<PersistentSession> parse_persistent_sessions(std::string_view listing);

// [{"tool","name","attached","created"}...] as JSON text.
std::string persistent_sessions_json(const std::vector<PersistentSession>& sessions);

}  // namespace uvo
