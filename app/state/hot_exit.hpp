#pragma once
// State object HotExit: the hot-exit folder ("Session" in the application-data folder, set once
// at set-up) and the lock under which window sessions are written.

#include <filesystem>
#include <mutex>

#include "core/util/set_once.hpp"

namespace uvo {

struct HotExit {
  SetOnce<std::filesystem::path> folder;
  std::mutex write_lock;
};

}  // namespace uvo
