#pragma once
// Handing an address (web page, mail) to the desktop's default program.

#include <expected>
#include <string>

namespace uvo {

struct OpenRefused {
  int code;  // the opener's exit status, or -1 when it could not be started or waited for
};

// Runs `xdg-open <address>` (argv, never a shell string) found along `path_value` and waits a few
// seconds for its verdict. An opener still running then is taken as success: some keep running
// while the program starts. One that fails, or that cannot be waited for, is a refusal.
std::expected<void, OpenRefused> open_in_system(const std::string& address,
                                                const std::string& path_value);

}  // namespace uvo
