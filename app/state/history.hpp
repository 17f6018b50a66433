#pragma once
// State object History: the local-history folder ("History" in the application-data folder,
// set once at set-up).

#include <filesystem>

#include "core/util/set_once.hpp"

namespace uvo {

struct History {
  SetOnce<std::filesystem::path> folder;
};

}  // namespace uvo
