#pragma once
// State object History: nothing of its own; the local-history folder is one of the set-once
// application folders (core/fs/app_folders.hpp).

namespace uvo {

struct History {};

}  // namespace uvo
