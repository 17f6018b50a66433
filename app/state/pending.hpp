#pragma once
// State object Pending: the update found by the last check and, once downloaded, its verified
// installer. One for the application; each field is read or replaced under the lock, which is
// never held while the network is used.

#include <mutex>
#include <optional>
#include <string>

#include "core/update/update.hpp"

namespace uvo {

struct Pending {
  std::mutex mutex;
  std::optional<Update> update;
  std::optional<std::string> bytes;  // in memory only: nothing reaches the disk before installing
};

}  // namespace uvo
