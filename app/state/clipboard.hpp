#pragma once
// State object Clipboard: serialises the commands' use of the system clipboard. The clipboard
// is the shell's (App::clipboard); without one, an in-process holder made on first use.

#include <memory>
#include <mutex>

#include "shell/clipboard.hpp"

namespace uvo {

struct Clipboard {
  std::mutex mutex;
  std::unique_ptr<MemoryClipboard> holder;  // behind mutex
};

}  // namespace uvo
