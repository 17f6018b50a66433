#pragma once
// Handing an address (web page, mail) to the desktop's default program.

#include <expected>
#include <string>

#include "platform/io_error.hpp"

namespace uvo {

struct OpenRefused {
  int code;  // the opener's exit status, or -1 when it could not be started
};

// Runs `xdg-open <address>` (argv, never a shell string) and waits a few seconds for its verdict.
// An opener still running then is taken as success: some keep running while the program starts.
std::expected<void, OpenRefused> open_in_system(const std::string& address);

}  // namespace uvo
