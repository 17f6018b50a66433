#pragma once
// The capability over the shell's own plugin commands: which "plugin:<plugin>|<command>" names
// the application's windows ("main" and "w-*") may call. Application commands are not governed
// by it.

#include <string>
#include <string_view>

namespace uvo {

// What every plugin command's name begins with.
inline constexpr std::string_view kPluginPrefix = "plugin:";

// True for the labels the capability covers: "main" and every label beginning with "w-".
bool acl_window_admitted(std::string_view window_label);

// True when `command` (the full name, "plugin:window|show") is admitted for the window.
bool acl_admits(std::string_view command, std::string_view window_label);

// "Command <name> not allowed by ACL"
std::string acl_refusal(std::string_view command);

// The admitted names, for tests and documentation.
size_t acl_admitted_count();

}  // namespace uvo
