#pragma once
// State object Focus: the label of the window that last gained focus (never cleared; a label
// of a window that is gone is dealt with by its readers).

#include <mutex>
#include <optional>
#include <string>

namespace uvo {

struct Focus {
  std::mutex mutex;
  std::optional<std::string> label;
};

}  // namespace uvo
