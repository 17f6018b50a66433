#pragma once

#include "shell/dispatcher.hpp"

namespace uvo {

// The large-document commands: opening and closing, viewport and status, caret motions, edits
// with undo and redo, navigation and text, background search, find, line operations, copying
// and the clipboard, and the memory budget.
void bind_large_commands(CommandTable& table);

// The parts, one per file.
void bind_large_document_commands(CommandTable& table);
void bind_large_search_commands(CommandTable& table);
void bind_large_text_commands(CommandTable& table);

}  // namespace uvo
