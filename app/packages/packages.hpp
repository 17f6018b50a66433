#pragma once

namespace uvo {

class CommandTable;

// packages_catalog, packages_install, packages_installed, packages_remove, packages_read,
// packages_npm_install.
void bind_packages_commands(CommandTable& table);

}  // namespace uvo
