#pragma once
// State object HotExit: the lock under which window sessions are written. The hot-exit folder
// itself is one of the set-once application folders (core/fs/app_folders.hpp).

#include <mutex>

namespace uvo {

struct HotExit {
  std::mutex write_lock;
};

}  // namespace uvo
