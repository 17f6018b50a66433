#pragma once
// The shells installed on this computer, for the terminal's profile list: the user's login
// shell ($SHELL) first, then the existing shells of /etc/shells, then PowerShell 7 when `pwsh`
// is on the effective PATH. A program reached through several names (/bin/bash and
// /usr/bin/bash on a merged /usr) is listed once, under the name seen first.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace uvo {

enum class ShellKind { Bash, Zsh, Fish, Pwsh, Posix, Other };

// "bash", "zsh", "fish", "pwsh", "sh", "other".
std::string_view shell_kind_name(ShellKind kind);

struct ShellProfile {
  std::string id;    // the program's file name ("bash"); a later program of the same name
                     // gets "<name>:<path>"
  std::string name;  // label for the user ("Bash", "Zsh", "PowerShell 7" ...)
  ShellKind kind;
  std::string program;  // full path (bytes that are not valid UTF-8 become U+FFFD)
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

struct ShellSources {
  std::string login_shell;        // $SHELL
  std::string etc_shells;         // the text of /etc/shells
  std::vector<std::string> path;  // the effective PATH, for pwsh
};

// Pure form, for tests: the list from the given sources (files are checked on disk).
std::vector<ShellProfile> discover_shells_from(const ShellSources& sources);

// The list of this computer; never fails, may be empty.
std::vector<ShellProfile> discover_shells();

}  // namespace uvo
