#pragma once

namespace uvo {

class CommandTable;

// update_check, update_download, update_install, release_notes_page.
void bind_update_commands(CommandTable& table);

}  // namespace uvo
