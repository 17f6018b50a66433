#pragma once
// Pseudo-terminals: the master side stays in the editor, the slave side becomes a child's
// controlling terminal (ProcessCommand::controlling_tty).

#include <cstdint>
#include <expected>
#include <string>

#include "platform/io_error.hpp"

namespace uvo {

struct PtyPair {
  int master = -1;   // close-on-exec, blocking
  std::string slave; // the slave device's path, for the child to open
};

// Opens a master of cols x rows (the caller applies its own bounds), UTF-8 input on.
std::expected<PtyPair, IoError> open_pty(uint16_t cols, uint16_t rows);

std::expected<void, IoError> resize_pty(int master, uint16_t cols, uint16_t rows);

}  // namespace uvo
