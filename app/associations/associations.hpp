#pragma once
// The application's side of file associations: its description for the desktop entry, the
// choices read from the settings file, the start-up switches, and the three commands.

#include <string>
#include <vector>

#include "core/associations/xdg.hpp"

namespace uvo {

class CommandTable;

// The description from the product name; the executable is $APPIMAGE, else this program,
// else "uvo-code".
AssociationApp association_app_info(const std::string& product_name);

// The choices in the settings file of the application-data folder; defaults for whatever is
// missing, unreadable or of the wrong type.
AssociationChoices read_association_settings();

// Whether `args` (the whole command line) starts with an association switch.
bool is_association_switch_line(const std::vector<std::string>& args);

// Carries out "--register-associations" or "--unregister-associations" and answers the exit
// code: 0 on success, 1 on failure. Nothing is written to the terminal.
int run_association_switch(const std::vector<std::string>& args, const std::string& product_name);

// associations_info, associations_apply, associations_make_default.
void bind_associations_commands(CommandTable& table);

}  // namespace uvo
